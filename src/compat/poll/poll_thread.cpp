// Provides what both polls share (poll_thread.h) and their common face
// (poll.h): ThePollSettings, the state the thread and the drain share, the
// thread's pace (Pacer), the listing of a directory, the start of the
// thread, and PollBase, the drain's hold on either poll.
#include "compat/poll/poll_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "compat/system/sys.h"
#include "compat/system/unique_fd.h"

namespace compat {

PollShared::~PollShared()
{
    CloseFd(eventFd);
}

void PollShared::Post(PollFinding&& finding)
{
    findings.push_back(std::move(finding));
    Signal();
}

void PollShared::Signal()
{
    const uint64_t one = 1;
    ssize_t rc;
    do
        rc = write(eventFd, &one, sizeof one);
    while (rc < 0 && errno == EINTR);
}

std::vector<PollFinding> PollShared::Take()
{
    uint64_t ignored;
    ssize_t rc;
    do
        rc = read(eventFd, &ignored, sizeof ignored);
    while (rc < 0 && errno == EINTR);
    std::vector<PollFinding> taken;
    taken.swap(findings);
    return taken;
}

PollSettings& ThePollSettings()
{
    static PollSettings settings;
    return settings;
}

int64_t ThreadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Pacer::Pacer(PollShared& shared, double share) : shared_(shared), share_(share)
{
    const Mark at = Now();
    StartPiece(at, at.wallNs);
    roundStart_ = at.wallNs;
}

void Pacer::Pace(int64_t wakeNs)
{
    const Mark at = Now();
    const int64_t owed = Owed(at);
    if (owed < -kMostCreditNs)
        StartPiece(at, at.wallNs);
    if (owed < kShortestRestNs || wakeNs <= at.wallNs)
        return;
    if (wakeNs - at.wallNs < owed)
    {
        // Woken early: the rest of what it owes is owed still.
        SleepUntil(wakeNs);
        return;
    }
    SleepUntil(at.wallNs + owed);
    StartPiece(at, at.wallNs + owed);
}

bool Pacer::EndRound(int64_t leastNs, int64_t wakeNs)
{
    const Mark at = Now();
    const int64_t until = std::max(at.wallNs + Owed(at), roundStart_ + leastNs);
    if (wakeNs < until)
    {
        SleepUntil(wakeNs);
        return false;
    }
    SleepUntil(until);
    StartPiece(at, until);
    roundStart_ = until;
    return !ending_;
}

void Pacer::Rest(int64_t ns)
{
    const Mark at = Now();
    const int64_t owed = std::max<int64_t>(Owed(at), 0);
    SleepUntil(at.wallNs + std::max(ns, owed));
    StartPiece(at, at.wallNs + std::max(ns, owed));
}

Pacer::Mark Pacer::Now()
{
    return Mark{ThreadCpuNs(), NowNs()};
}

// The next piece is counted from the mark on for the processor, and from
// wallNs for the clock: the processor's time of the rest itself (its
// system calls, its wake-up) counts in the piece after it.
void Pacer::StartPiece(const Mark& at, int64_t wallNs)
{
    cpu0_ = at.cpuNs;
    wall0_ = wallNs;
}

int64_t Pacer::Owed(const Mark& at) const
{
    const auto due = static_cast<int64_t>(static_cast<double>(at.cpuNs - cpu0_) / share_);
    return due - (at.wallNs - wall0_);
}

void Pacer::SleepUntil(int64_t untilNs)
{
    std::unique_lock<std::mutex> guard(shared_.lock);
    const int64_t ns = untilNs - NowNs();
    if (ns > 0)
        shared_.wake.wait_for(guard, std::chrono::nanoseconds(ns),
                              [this] { return shared_.Ending() || !shared_.changedLately.empty(); });
    ending_ = shared_.Ending();
}

int ListDirectory(int dirFd, const char* rel, bool follow, bool directoriesOnly, std::vector<ListedEntry>& entries)
{
    entries.clear();
    UniqueFd fd(openat(dirFd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd)
        return errno;
    DIR* dir = fdopendir(fd.get());
    if (dir == nullptr)
        return errno;
    fd.release();  // the stream's now
    int err = 0;
    for (;;)
    {
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr)
        {
            err = errno;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN)
        {
            struct stat st;
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            isDirectory = S_ISDIR(st.st_mode);
        }
        if (isDirectory || !directoriesOnly)
            entries.push_back(ListedEntry{name, isDirectory});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    return err;
}

bool StartThread(std::function<void()> body)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try
    {
        std::thread thread([body = std::move(body)]() mutable { body(); });
        // Named before the watch is handed out, so that it is seen at once.
        pthread_setname_np(thread.native_handle(), "dirwatch-poll");
        thread.detach();
    }
    catch (const std::system_error&)
    {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

std::shared_ptr<PollShared> NewShared()
{
    auto shared = std::make_shared<PollShared>();
    shared->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return shared->eventFd >= 0 ? shared : nullptr;
}

PollBase::~PollBase()
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->closed = true;
    shared_->tree = nullptr;
    shared_->wake.notify_all();
}

int PollBase::DupFd() const
{
    return fcntl(shared_->eventFd, F_DUPFD_CLOEXEC, 0);
}

std::unique_lock<std::mutex> PollBase::Hold()
{
    return std::unique_lock<std::mutex>(shared_->lock);
}

}  // namespace compat
