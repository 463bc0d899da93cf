// The running program seen from outside: when it has gone quiet (every
// thread asleep in an untimed wait, or its poll thread resting between two
// rounds, its notification queues empty, its output pipe empty: nothing
// left to print until something changes), where it waits, what it holds,
// and how many rounds its poll has made.
#ifndef DIRWATCH_TESTS_SUPPORT_OBSERVER_H
#define DIRWATCH_TESTS_SUPPORT_OBSERVER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/program.h"

namespace testsupport {

// What /proc tells of the program's memory and descriptors.
struct Resources {
    long rssKb = -1;   // VmRSS
    long hwmKb = -1;   // VmHWM, the peak of VmRSS
    int descriptors = -1;
};

class Observer {
public:
    explicit Observer(Program& program);
    ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // Whether the observer can look inside the program (pidfd_getfd and
    // /proc/PID/syscall, which need the right to trace it). Without it a
    // quiet moment is a spell with no output instead.
    bool Precise() const { return pidfd_ >= 0; }
    const std::string& Why() const { return why_; }

    // All bytes the program has written to standard output so far: what
    // the test read plus what waits in the pipe.
    size_t Written() const;

    // Reads the output until the program is quiet: every thread asleep in
    // an untimed wait, no event waiting in its notification queues, the
    // pipe empty, and no thread run between two looks a moment apart. Then
    // nothing more comes until something changes. The threads of a poll
    // (dirwatch-poll, on a filesystem that changes behind this kernel) are
    // left out: they wake on their own, and hand over what they find
    // through a queue (an eventfd) that counts among the others: a change
    // that only the poll can see may still come with its next round
    // (AwaitPollRounds). Fails when the program ends or does not go quiet
    // before the deadline.
    testing::AssertionResult Settle(std::chrono::seconds deadline = kDeadline);

    // The program's poll threads (named kPollThread), which compare what a
    // watch covers on a filesystem that can change behind this kernel.
    int PollThreads() const;
    // Reads the output until every poll thread has made `rounds` more
    // rounds: seen resting between two rounds (asleep in a timed wait),
    // then resting again after it ran. A round that begins after this call
    // has looked at the filesystem after everything done before it. Fails
    // when the program has no poll thread, ends, or the deadline passes.
    testing::AssertionResult AwaitPollRounds(int rounds, std::chrono::seconds deadline = kDeadline);
    // The poll threads held in one call (a filesystem that does not answer)
    // for the whole spell: in the same system call at both ends of it, not
    // resting, not having run between. Reads the output meanwhile.
    int PollThreadsHeld(std::chrono::milliseconds spell);

    // The write the main thread is blocked in on standard output: its byte
    // count, or -1 when it is not blocked writing there.
    long BlockedWriteBytes();
    // Whether the main thread is asleep in a wait of the poll family.
    bool WaitingForChanges();

    // Bytes queued in the program's notification queues, summed: how much
    // the kernel holds for it to read (FIONREAD on each).
    long QueuedEventBytes();
    // Whether the process is stopped (by SIGSTOP).
    bool Stopped();
    // The context switches of all its threads so far: a thread that ran and
    // slept again switched at least once. -1 when unknown.
    long long Switches() const;

    Resources Sample() const;

    // How many settles were decided by looking inside the program, and how
    // many by a quiet spell.
    long PreciseSettles() const { return preciseSettles_; }
    long TimedSettles() const { return timedSettles_; }

private:
    struct ThreadState {
        std::string tid;
        char state = '?';
        long syscall = -2;  // -2 unknown, -1 not in a system call
        unsigned long long args[6] = {};
        long long switches = -1;
        // The poll of a filesystem that changes behind this kernel: it wakes
        // on its own by design, and what it finds comes through a queue.
        bool bPoll = false;
    };
    std::vector<ThreadState> Threads() const;
    // A poll thread resting between two rounds: asleep in a timed wait.
    static bool Resting(const ThreadState& thread);
    bool QueuesEmpty();
    std::vector<int> NotificationFds() const;
    testing::AssertionResult SettleBySpell(std::chrono::seconds deadline);

    Program& program_;
    pid_t pid_;
    int pidfd_ = -1;
    std::string why_;
    long preciseSettles_ = 0;
    long timedSettles_ = 0;
};

// The name (/proc/PID/task/TID/comm) of the program's poll threads.
constexpr char kPollThread[] = "dirwatch-poll";

// The number of entries in /proc/PID/fd, or -1.
int CountDescriptors(pid_t pid);

}  // namespace testsupport

#endif
