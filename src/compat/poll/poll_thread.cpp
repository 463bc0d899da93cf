// Provides what both polls share (poll_thread.h) and their common face
// (poll.h): ThePollSettings, the state the thread and the drain
// share, the thread's pace (Pacer), the listing of a directory, the start
// of the thread, and PollBase, the drain's hold on either poll.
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

void PollShared::PostAll(std::vector<PollFinding>& found)
{
    if (found.empty())
        return;
    std::move(found.begin(), found.end(), std::back_inserter(findings));
    found.clear();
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

namespace {

int64_t ThreadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool Pacer::Breathe()
{
    if (++pieces_ % kPiecesPerLook != 0)
        return true;
    const int64_t owed = Owed();
    if (owed < kLongestRunOwedNs)
        return !Ending();
    const bool bGoOn = Sleep(owed);
    StartRound();
    return bGoOn;
}

bool Pacer::Rest(int64_t ms, bool bSoon)
{
    const int64_t owed = Owed() + debt_;
    const int64_t ns = ms * 1000000;
    debt_ = bSoon ? std::max<int64_t>(owed - ns, 0) : 0;
    const bool bGoOn = Sleep(bSoon ? ns : std::max(ns, owed));
    StartRound();
    return bGoOn;
}

void Pacer::StartRound()
{
    cpu0_ = ThreadCpuNs();
    wall0_ = NowNs();
}

int64_t Pacer::Owed() const
{
    const auto due = static_cast<int64_t>(static_cast<double>(ThreadCpuNs() - cpu0_) / share_);
    return due - (NowNs() - wall0_);
}

bool Pacer::Ending()
{
    std::lock_guard<std::mutex> guard(shared_.lock);
    return shared_.Ending();
}

bool Pacer::Sleep(int64_t ns)
{
    std::unique_lock<std::mutex> guard(shared_.lock);
    if (ns > 0)
        shared_.wake.wait_for(guard, std::chrono::nanoseconds(ns), [this] { return shared_.Ending(); });
    return !shared_.Ending();
}

int ListDirectory(int dirFd, const char* lpRel, bool bFollow, bool bDirectoriesOnly, std::vector<ListedEntry>& entries)
{
    entries.clear();
    const int fd = openat(dirFd, lpRel, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (bFollow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return errno;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr)
    {
        const int err = errno;
        close(fd);
        return err;
    }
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
        const char* lpName = entry->d_name;
        if (lpName[0] == '.' && (lpName[1] == '\0' || (lpName[1] == '.' && lpName[2] == '\0')))
            continue;
        bool bDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN)
        {
            struct stat st;
            if (fstatat(dirfd(dir), lpName, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            bDirectory = S_ISDIR(st.st_mode);
        }
        if (bDirectory || !bDirectoriesOnly)
            entries.push_back(ListedEntry{lpName, bDirectory});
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
    bool bStarted = true;
    try
    {
        std::thread thread([body = std::move(body)]() mutable { body(); });
        // Named before the watch is handed out, so that it is seen at once.
        pthread_setname_np(thread.native_handle(), "dirwatch-poll");
        thread.detach();
    }
    catch (const std::system_error&)
    {
        bStarted = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return bStarted;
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
    shared_->bClosed = true;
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
