// What the reliability suites share: seeds and sizes from the environment,
// the program's output read as a list of notices, and an observer that
// tells when the running program has gone quiet (nothing left to print
// until something changes), where it waits, and what it holds.
#ifndef DIRWATCH_E2E_RELIABILITY_H
#define DIRWATCH_E2E_RELIABILITY_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// ---------------------------------------------------------------------------
// Sizes and seeds.

// DIRWATCH_LONG=1: the long variants (more changes, more rounds, the soak).
bool LongRun();
// A whole number from the environment, or the fallback when it is unset.
long EnvNumber(const char* name, long fallback);
// The seed of a suite: DIRWATCH_SEED when set, otherwise a fresh one. The
// suite prints it, so that a run can be repeated.
uint64_t SuiteSeed();

// ---------------------------------------------------------------------------
// The output as notices.

enum class Kind { Directory, Tree };
constexpr int kKinds = 2;
const char* KindName(Kind kind);

struct Notice {
    Kind kind;
    size_t offset;  // where the notice begins in the whole standard output
};

// Reads output[from, to) as whole firings (a notice, then the waiting line
// of the next wait) of the directory watch of `typed` and the tree watch of
// `root`. Fails on anything else, a partial line included.
testing::AssertionResult ParseFirings(const std::string& output, size_t from, size_t to, const std::string& typed,
                                      const std::string& root, std::vector<Notice>* notices);

// ---------------------------------------------------------------------------
// The running program, seen from outside.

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
    // nothing more comes until something changes. Fails when the program
    // ends or does not go quiet before the deadline.
    testing::AssertionResult Settle(std::chrono::seconds deadline = kDeadline);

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
        char state = '?';
        long syscall = -2;  // -2 unknown, -1 not in a system call
        unsigned long long args[6] = {};
        long long switches = -1;
    };
    std::vector<ThreadState> Threads() const;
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

// ---------------------------------------------------------------------------
// The ledger of a run: changes in stretches, each ended by a quiet moment,
// and what the notices of each stretch must be.

class Ledger {
public:
    Ledger(Program& program, Observer& observer, const std::string& typed, const std::string& root);

    // The next change is of this kind: its notice must begin at or after the
    // output reached now (measured before the change, so that a notice that
    // comes at once is not missed).
    void Before(Kind kind) { Before(kind, observer_.Written()); }
    // Or at or after a given point of the output.
    void Before(Kind kind, size_t offset);
    // Notices of this kind may come in this stretch, or not: neither a miss
    // nor a false notice (a queue overflow fires every handle of its queue,
    // and whether the queue of a watch overflows depends on the interface).
    void Allow(Kind kind) { allowed_[static_cast<int>(kind)] = true; }

    // Ends the stretch: waits for the quiet moment and judges its notices.
    // A kind changed in the stretch needs a notice at or after its last
    // change (else a miss); a kind not changed may have none (else a false
    // notice). `what` names the stretch in the messages. Fails only when the
    // program does not go quiet or prints something else than firings.
    testing::AssertionResult Close(const std::string& what);
    // Ends the stretch without judging it (set-up and clean-up): its notices
    // are read and counted apart.
    testing::AssertionResult Skip();

    long Stretches() const { return stretches_; }
    long Notices(Kind kind) const { return notices_[static_cast<int>(kind)]; }
    long Misses() const { return misses_; }
    long FalseNotices() const { return falseNotices_; }
    const std::vector<std::string>& Problems() const { return problems_; }
    // The notices of the last stretch closed.
    const std::vector<Notice>& Last() const { return last_; }

private:
    testing::AssertionResult Read(std::vector<Notice>* notices);

    Program& program_;
    Observer& observer_;
    std::string typed_;
    std::string root_;
    size_t start_;
    bool changed_[kKinds] = {};
    bool allowed_[kKinds] = {};
    size_t before_[kKinds] = {};
    long stretches_ = 0;
    long notices_[kKinds] = {};
    long misses_ = 0;
    long falseNotices_ = 0;
    std::vector<std::string> problems_;
    std::vector<Notice> last_;
};

// The verdict on a whole run: each problem the ledger met fails the test
// (the first 20 named, each followed by `context`, then how many more), and
// there may be no miss and no false notice.
void ExpectNoMissNorFalseNotice(const Ledger& ledger, const std::string& context = "");

// ---------------------------------------------------------------------------
// A case's run as the suites start it: the program launched and seen
// waiting, an observer of it, and a ledger of the notices of the directory
// watch of `typed` and the tree watch of `root`.

class Session {
public:
    Session(const Launch& launch, const std::string& typed, const std::string& root);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Whether the run may go on: the program's first waiting line came; the
    // observer can look inside the program, or else CI=true is not set
    // (there every suite must) and the line `without`, when given, is
    // printed with why not; and the notices of the set-up were read and set
    // apart (Ledger::Skip).
    testing::AssertionResult Start(const std::string& without = "");

    Program program;

private:
    // Before the observer and the ledger, which begin once the line came.
    testing::AssertionResult waiting_;

public:
    Observer observer;
    Ledger ledger;
};

// The number of entries in /proc/PID/fd, or -1.
int CountDescriptors(pid_t pid);

}  // namespace e2e

#endif
