// The observer of the running program: its threads, queues and output pipe
// read through /proc and pidfd_getfd.
#include "support/observer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace testsupport {

namespace {

int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdGetfd(int pidfd, int fd)
{
    return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

bool ReadWhole(const std::string& path, std::string* text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Cleared because Threads reuses one string for several files. A read error partway makes the
    // result false, though text may then hold a part.
    text->clear();
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text->append(chunk, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

long StatusField(const std::string& status, const char* field)
{
    // The leading newline ties the match to the start of a line; without it
    // "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches".
    const size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos)
        return -1;
    // The 2 skips the newline and the colon. strtol passes over the blanks and stops at the unit,
    // so "VmRSS:  1234 kB" gives 1234.
    return strtol(status.c_str() + at + strlen(field) + 2, nullptr, 10);
}

// Whether a thread asleep in this system call wakes on its own after a
// while (a time limit), as far as its arguments tell.
bool TimedWait(long nr, const unsigned long long* args)
{
    switch (nr)
    {
    case SYS_poll:
        // The limit is an int of milliseconds, negative for none. The cast turns a raw 0xffffffff
        // back into -1.
        return static_cast<int>(args[2]) >= 0;
    case SYS_epoll_wait:
    case SYS_epoll_pwait:
        return static_cast<int>(args[3]) >= 0;
    case SYS_ppoll:
    case SYS_epoll_pwait2:
        // These take a pointer to the limit, null for none: the third argument of ppoll, the
        // fourth of epoll_pwait2, where the comparison adds 1 to the index.
        return args[2 + (nr == SYS_epoll_pwait2)] != 0;
    case SYS_select:
    case SYS_pselect6:
        return args[4] != 0;
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
        return true;
    case SYS_futex: {
        // The mask strips the private and clock flags from the operation: 393 is 256 + 128 + 9 and
        // leaves 9.
        const unsigned op = static_cast<unsigned>(args[1]) & 127u;
        return (op == 0 || op == 9) && args[3] != 0;  // FUTEX_WAIT, FUTEX_WAIT_BITSET with a time limit
    }
    default:
        return false;
    }
}

// Whether a thread asleep in this system call sleeps until something
// happens (a wait, a pipe, a lock): a call into a filesystem sleeps the same
// way while a FUSE daemon answers it, and is no quiet moment.
bool Waits(long nr)
{
    switch (nr)
    {
    // Threads stores -2 for a thread shown as running as well. Accepting it here is not enough for
    // Settle to call the thread asleep, since it also asks for state S.
    case -2:  // unknown: /proc/PID/syscall not readable
    case SYS_poll:
    case SYS_ppoll:
    case SYS_epoll_wait:
    case SYS_epoll_pwait:
    case SYS_epoll_pwait2:
    case SYS_select:
    case SYS_pselect6:
    case SYS_futex:
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
    case SYS_read:
    case SYS_write:
    case SYS_rt_sigsuspend:
    case SYS_rt_sigtimedwait:
    case SYS_pause:
    case SYS_wait4:
    case SYS_waitid:
    case SYS_restart_syscall:  // a wait resumed after SIGSTOP and SIGCONT
        return true;
    default:
        return false;
    }
}

bool PollFamily(long nr)
{
    return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_epoll_wait || nr == SYS_epoll_pwait ||
           nr == SYS_epoll_pwait2 || nr == SYS_select || nr == SYS_pselect6;
}

}  // namespace

bool Observer::Resting(const ThreadState& thread)
{
    // A poll thread in its timed pause between two rounds, as opposed to one at work or stuck in a
    // call. An unknown switch count never qualifies, because callers compare the counts.
    return thread.bPoll && thread.state == 'S' && thread.switches >= 0 && TimedWait(thread.syscall, thread.args);
}

int CountDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    // Descriptor names are digits, so the dot test drops just "." and "..". For the caller's own
    // pid the descriptor of this listing is counted too.
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

Observer::Observer(Program& program) : program_(program), pid_(program.Pid())
{
    if (!program.Started())
    {
        why_ = "the program did not start";
        return;
    }
    const int pidfd = PidfdOpen(pid_);
    if (pidfd < 0)
    {
        why_ = std::string("pidfd_open: ") + strerror(errno);
        return;
    }
    // Both need the right to trace the program.
    std::string text;
    // Trying one descriptor now shows a missing right at construction, with its reason, instead of
    // in the middle of a later query.
    const int probe = PidfdGetfd(pidfd, STDOUT_FILENO);
    if (probe < 0)
        why_ = std::string("pidfd_getfd: ") + strerror(errno);
    else if (!ReadWhole("/proc/" + std::to_string(pid_) + "/syscall", &text))
        why_ = std::string("/proc/PID/syscall: ") + strerror(errno);
    // A copy of the program's stdout left open here would keep its pipe from reaching end of file
    // after the program ended.
    if (probe >= 0)
        close(probe);
    if (!why_.empty())
    {
        close(pidfd);
        return;
    }
    // Set only when both probes passed. Without it Settle falls back to SettleBySpell, and
    // AwaitPollRounds fails with why_.
    pidfd_ = pidfd;
}

Observer::~Observer()
{
    if (pidfd_ >= 0)
        close(pidfd_);
}

size_t Observer::Written() const
{
    // Bytes already read plus those still in the pipe, so the sum does not depend on how far the
    // test has read.
    return program_.Stdout().size() + program_.UnreadStdout();
}

std::vector<Observer::ThreadState> Observer::Threads() const
{
    std::vector<ThreadState> threads;
    const std::string base = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr)
        return threads;
    std::vector<std::string> tids;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            tids.push_back(entry->d_name);
    closedir(dir);
    // The main thread first.
    std::sort(tids.begin(), tids.end(), [this](const std::string& a, const std::string& b) {
        // The main thread's id equals the pid. Callers rely on finding it at threads[0], and
        // Settle on two looks giving the same order.
        const bool mainA = a == std::to_string(pid_);
        const bool mainB = b == std::to_string(pid_);
        return mainA != mainB ? mainA : a < b;
    });
    for (const std::string& tid : tids)
    {
        // The files are read one after another, not as one snapshot. A thread that ends partway
        // keeps the default values for whatever could not be read.
        ThreadState thread;
        thread.tid = tid;
        std::string text;
        if (ReadWhole(base + "/" + tid + "/stat", &text))
        {
            // The thread's name stands in parentheses and may hold some itself, so the last one
            // counts: in "42 (a) b) S 1" the state is two characters after it.
            const size_t close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size())
                thread.state = text[close + 2];
        }
        if (ReadWhole(base + "/" + tid + "/syscall", &text))
        {
            if (text.rfind("running", 0) == 0)
                thread.syscall = -2;
            else
            {
                // The call number is decimal and the arguments hexadecimal, so the base changes
                // after the first field.
                std::istringstream in(text);
                in >> thread.syscall;
                for (unsigned long long& arg : thread.args)
                    in >> std::hex >> arg;
            }
        }
        if (ReadWhole(base + "/" + tid + "/comm", &text))
            thread.bPoll = text == std::string(kPollThread) + "\n";
        if (ReadWhole(base + "/" + tid + "/status", &text))
        {
            const long voluntary = StatusField(text, "voluntary_ctxt_switches");
            const long involuntary = StatusField(text, "nonvoluntary_ctxt_switches");
            // Going to sleep and being preempted both count, so a thread that ran and slept again
            // shows a higher sum.
            if (voluntary >= 0 && involuntary >= 0)
                thread.switches = voluntary + involuntary;
        }
        threads.push_back(thread);
    }
    return threads;
}

std::vector<int> Observer::NotificationFds() const
{
    std::vector<int> fds;
    const std::string base = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr)
        return fds;
    while (const dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        char target[256];
        // readlink does not terminate its result; one byte is held back for the NUL.
        const ssize_t n = readlink((base + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (strcmp(target, "anon_inode:inotify") == 0 || strcmp(target, "anon_inode:[fanotify]") == 0 ||
            strcmp(target, "anon_inode:[eventfd]") == 0)
            fds.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    return fds;
}

bool Observer::QueuesEmpty()
{
    for (const int fd : NotificationFds())
    {
        // The copy shares the program's open file, so poll sees the program's own queue without
        // taking anything from it.
        const int copy = PidfdGetfd(pidfd_, fd);
        if (copy < 0)
        {
            // Closed meanwhile, or not to be had: then nothing is known.
            if (errno == EBADF)
                continue;
            return false;
        }
        pollfd entry{copy, POLLIN, 0};
        const int ready = poll(&entry, 1, 0);
        close(copy);
        // An error from poll counts as not empty too, so that doubt never passes for quiet.
        if (ready != 0)
            return false;
    }
    return true;
}

long Observer::QueuedEventBytes()
{
    if (pidfd_ < 0)
        return -1;
    long total = 0;
    for (const int fd : NotificationFds())
    {
        const int copy = PidfdGetfd(pidfd_, fd);
        if (copy < 0)
            continue;
        int bytes = 0;
        // FIONREAD gives the bytes waiting to be read; a descriptor that does not support it adds
        // nothing.
        if (ioctl(copy, FIONREAD, &bytes) == 0 && bytes > 0)
            total += bytes;
        close(copy);
    }
    return total;
}

bool Observer::Stopped()
{
    const std::vector<ThreadState> threads = Threads();
    // T is a stop by a signal, t a stop by a tracer. The main thread stands for the whole program.
    return !threads.empty() && (threads[0].state == 'T' || threads[0].state == 't');
}

long long Observer::Switches() const
{
    long long total = 0;
    const std::vector<ThreadState> threads = Threads();
    for (const ThreadState& thread : threads)
    {
        // One unknown count spoils the sum: a partial total compared with a full one would look
        // like a change, or hide one.
        if (thread.switches < 0)
            return -1;
        total += thread.switches;
    }
    return threads.empty() ? -1 : total;
}

long Observer::BlockedWriteBytes()
{
    if (pidfd_ < 0)
        return -1;
    const std::vector<ThreadState> threads = Threads();
    if (threads.empty() || threads[0].state != 'S' || threads[0].syscall != SYS_write ||
        threads[0].args[0] != STDOUT_FILENO)
        return -1;
    // The third argument of write is the size the program asked for, not what is still left to go
    // into the pipe.
    return static_cast<long>(threads[0].args[2]);
}

bool Observer::WaitingForChanges()
{
    if (pidfd_ < 0)
        return false;
    const std::vector<ThreadState> threads = Threads();
    // Here a wait with a time limit counts as much as an endless one; a plain sleep or a lock does
    // not.
    return !threads.empty() && threads[0].state == 'S' && PollFamily(threads[0].syscall);
}

Resources Observer::Sample() const
{
    Resources resources;
    std::string status;
    if (ReadWhole("/proc/" + std::to_string(pid_) + "/status", &status))
    {
        // A field missing from the status gives -1.
        resources.rssKb = StatusField(status, "VmRSS");
        resources.hwmKb = StatusField(status, "VmHWM");
    }
    resources.descriptors = CountDescriptors(pid_);
    return resources;
}

testing::AssertionResult Observer::SettleBySpell(std::chrono::seconds deadline)
{
    const Clock::time_point end = Clock::now() + deadline;
    Clock::time_point last = Clock::now();
    size_t seen = program_.Stdout().size();
    while (Clock::now() - last < kQuietSpell)
    {
        if (Clock::now() >= end)
            return testing::AssertionFailure() << "the output never paused for "
                                               << std::chrono::milliseconds(kQuietSpell).count() << " ms";
        program_.Read(10);
        // Output that arrived, or that still waits in the pipe, starts the quiet spell anew, so
        // only an unbroken silence of kQuietSpell ends the loop.
        if (program_.Stdout().size() != seen || program_.UnreadStdout() > 0)
        {
            seen = program_.Stdout().size();
            last = Clock::now();
        }
        if (!program_.Running())
            return testing::AssertionFailure() << "the program ended: stderr \"" << program_.Stderr() << "\"";
    }
    ++timedSettles_;
    return testing::AssertionSuccess();
}

testing::AssertionResult Observer::Settle(std::chrono::seconds deadline)
{
    // Without the view into the program, only silence on its output can be measured. Otherwise
    // quiet takes two looks a moment apart, both finding the threads other than the poll's asleep,
    // no output unread and the queues empty.
    if (pidfd_ < 0)
        return SettleBySpell(deadline);
    const Clock::time_point end = Clock::now() + deadline;
    // The default value means that the last look found no timed wait; it is set back below as soon
    // as a look finds none.
    Clock::time_point timedSince;
    for (;;)
    {
        program_.Read(0);
        if (!program_.Running())
            return testing::AssertionFailure() << "the program ended: stderr \"" << program_.Stderr() << "\"";
        if (Clock::now() >= end)
            return testing::AssertionFailure() << "the program did not go quiet within " << deadline.count() << " s";
        const std::vector<ThreadState> first = Threads();
        bool asleep = !first.empty();
        bool timed = false;
        for (const ThreadState& thread : first)
        {
            // The poll thread wakes by its timer again and again, so waiting for it to stay asleep
            // would never end.
            if (thread.bPoll)
                continue;
            // One thread at work, with an unknown switch count or inside a call that Waits does
            // not list is enough to look again.
            asleep = asleep && thread.state == 'S' && thread.switches >= 0 && Waits(thread.syscall);
            timed = timed || (thread.state == 'S' && TimedWait(thread.syscall, thread.args));
        }
        if (timed)
        {
            // A thread that wakes on its own (a pause of the program's) may
            // still have something to say: look again after a moment, and
            // if it keeps waking on its own, only a spell of silence tells.
            if (timedSince == Clock::time_point())
                timedSince = Clock::now();
            if (Clock::now() - timedSince < std::chrono::seconds(1))
            {
                program_.Read(1);
                continue;
            }
            // The cast drops fractions, so 0.9 s left becomes 0; at least one second is given,
            // which can run a little past the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
            return SettleBySpell(std::max(left, std::chrono::seconds(1)));
        }
        timedSince = Clock::time_point();
        if (!asleep || program_.UnreadStdout() > 0 || !QueuesEmpty())
        {
            program_.Read(1);
            continue;
        }
        // A moment later: nothing written, no thread run meanwhile (a thread
        // that ran and slept again switched at least once), nothing queued.
        const size_t seen = program_.Stdout().size();
        // This read also gives the program a moment in which leftover work would show.
        program_.Read(1);
        if (program_.Stdout().size() != seen || program_.UnreadStdout() > 0)
            continue;
        const std::vector<ThreadState> second = Threads();
        // Comparing by index holds because Threads sorts the same way each time. A thread that
        // started or ended changes the size, and the loop starts over.
        bool same = second.size() == first.size();
        for (size_t i = 0; same && i < second.size(); ++i)
            same = second[i].bPoll || (second[i].state == 'S' && second[i].switches == first[i].switches);
        // The queues are looked at again because an event may have come in after the first check
        // without having woken a thread yet.
        if (!same || !QueuesEmpty() || program_.UnreadStdout() > 0)
            continue;
        ++preciseSettles_;
        return testing::AssertionSuccess();
    }
}

int Observer::PollThreads() const
{
    int count = 0;
    for (const ThreadState& thread : Threads())
        count += thread.bPoll ? 1 : 0;
    return count;
}

int Observer::PollThreadsHeld(std::chrono::milliseconds spell)
{
    const std::vector<ThreadState> before = Threads();
    const Clock::time_point end = Clock::now() + spell;
    // Reading on through the spell keeps the output pipe from filling up, which could hold the
    // program for another reason.
    while (Clock::now() < end)
        program_.Read(10);
    int held = 0;
    // Held means the same thread in the same call and state, with the same switch count, at both
    // ends of the spell: 40 switches before and 40 after say it never ran and slept again. Threads
    // in their timed pause are left out, and so is an unknown call, which is negative.
    for (const ThreadState& after : Threads())
        for (const ThreadState& first : before)
            if (after.bPoll && first.tid == after.tid && !Resting(first) && !Resting(after) &&
                after.state != 'R' && first.state == after.state && after.switches >= 0 &&
                first.switches == after.switches && first.syscall == after.syscall && after.syscall >= 0)
                ++held;
    return held;
}

testing::AssertionResult Observer::AwaitPollRounds(int rounds, std::chrono::seconds deadline)
{
    if (pidfd_ < 0)
        return testing::AssertionFailure() << "the poll's rounds cannot be seen: " << why_;
    const Clock::time_point end = Clock::now() + deadline;
    struct Seen {
        long long restingSwitches = -1;  // at the last look that found it resting
        // Starting at -1 makes the first rest count as 0. Rests seen at 10, 12 and 14 switches
        // give 0, 1 and 2 rounds. Several rounds between two looks count as one, so the figure is
        // a lower bound.
        int rounds = -1;                 // rounds since it was first seen resting
    };
    std::map<std::string, Seen> seen;
    for (;;)
    {
        program_.Read(1);
        if (!program_.Running())
            return testing::AssertionFailure() << "the program ended: stderr \"" << program_.Stderr() << "\"";
        // Starts at the goal and is lowered by each poll thread that is behind, so success needs
        // all of those present to have made their rounds.
        int fewest = rounds;
        bool any = false;
        for (const ThreadState& thread : Threads())
        {
            if (!thread.bPoll)
                continue;
            any = true;
            Seen& s = seen[thread.tid];
            // Resting again with more switches: it woke, made a round and
            // went back to rest. The first rest seen only starts the count.
            if (Resting(thread) && thread.switches != s.restingSwitches)
            {
                ++s.rounds;
                s.restingSwitches = thread.switches;
            }
            // A thread not yet seen resting still stands at -1 and counts as 0.
            fewest = std::min(fewest, std::max(s.rounds, 0));
        }
        if (!any)
            return testing::AssertionFailure() << "the program has no " << kPollThread << " thread";
        if (fewest >= rounds)
            return testing::AssertionSuccess();
        if (Clock::now() >= end)
        {
            testing::AssertionResult failure = testing::AssertionFailure();
            failure << "the poll did not make " << rounds << " rounds within " << deadline.count() << " s:";
            // The map keeps threads that have ended since, so the message can list them too.
            for (const auto& [tid, s] : seen)
                failure << " thread " << tid << " " << std::max(s.rounds, 0);
            return failure;
        }
    }
}

}  // namespace testsupport
