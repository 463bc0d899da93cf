// Provides FindFirstChangeNotificationW, FindNextChangeNotification,
// FindCloseChangeNotification and WaitForMultipleObjects over inotify and,
// for a subtree that is a whole filesystem where the process may mark one,
// fanotify.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "compat/fanotify.h"
#include "compat/internal.h"
#include "compat/limits.h"
#include "compat/sys.h"
#include "compat/tree.h"

namespace {

using compat::kDirectoryMask;
using compat::kNameEvents;
using compat::kTreeMask;
constexpr DWORD kKnownFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr size_t kEventBytes = 32768;
// The longest event of each queue: a read that leaves room for one more
// took everything queued.
constexpr size_t kLongestInotifyEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
constexpr size_t kLongestFanotifyEvent = 1024;
// A drain reads at most this many buffers, so that a storm of events never
// keeps a wait from returning.
constexpr int kReadsPerDrain = 64;
// While one handle is signalled, the queues of those after it are still
// read at least this often, so that none fills up.
constexpr int64_t kStaleMs = 10;
// A queue that held only changes of no interest twice within this long is
// left out of the wait for at most this long: a storm of them wakes the
// waiter once a millisecond, not once a change, while one such change alone
// (a file made in a directory of a tree watched for directory names) leaves
// the waiter asleep on every queue at once, not woken by a timer. The same
// pause comes before the re-arm of a handle whose changes come faster than
// its notices, so that each notice covers a millisecond's worth instead of
// one change.
constexpr int64_t kPauseMs = 1;

// One change notification. Over inotify: its own instance, the root's watch
// and, for a subtree, the tree of watched directories. Over fanotify: a
// group with a mark on the whole filesystem, and beside it an inotify
// instance with a watch of the root alone, which tells when the filesystem
// is unmounted (fanotify does not).
struct Notification {
    std::mutex lock;
    int fd = -1;
    int rootWd = 0;
    bool bFanotify = false;
    int rootFd = -1;  // fanotify: the inotify instance that watches the root
    DWORD filter = 0;
    bool bSignalled = false;
    // Once set, the handle stays signalled and every re-arm fails with it.
    DWORD failure = ERROR_SUCCESS;
    // Out of inotify watches: what the tree needs, and whether it was said.
    size_t neededWatches = 0;
    bool bShortageTold = false;
    // When a wait last read its queues, and whether its last re-arm found
    // new changes already there (the changes come faster than the notices).
    int64_t lastLookMs = 0;
    bool bBusy = false;
    // When a wait last found only changes of no interest in its queues.
    int64_t lastDullMs = INT64_MIN / 2;
    std::unique_ptr<compat::DirTree> tree;
    std::vector<char> events;

    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    ~Notification()
    {
        if (fd >= 0)
            close(fd);
        if (rootFd >= 0)
            close(rootFd);
    }
};

// The live handles. A handle is a number handed out once, never an address:
// an unknown value is refused without being followed.
struct Registry {
    std::mutex lock;
    std::vector<std::pair<uintptr_t, std::shared_ptr<Notification>>> entries;
    uintptr_t next = 0x1000;
};

Registry& TheRegistry()
{
    // Never destroyed: a handle may still be used while the process exits.
    static Registry* registry = new Registry;
    return *registry;
}

std::shared_ptr<Notification> Lookup(HANDLE hHandle)
{
    Registry& registry = TheRegistry();
    const auto value = reinterpret_cast<uintptr_t>(hHandle);
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const auto& entry : registry.entries)
        if (entry.first == value)
            return entry.second;
    return nullptr;
}

HANDLE Register(std::shared_ptr<Notification> notification)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const uintptr_t value = registry.next;
    registry.next += 4;
    registry.entries.emplace_back(value, std::move(notification));
    return reinterpret_cast<HANDLE>(value);
}

bool Unregister(HANDLE hHandle)
{
    Registry& registry = TheRegistry();
    const auto value = reinterpret_cast<uintptr_t>(hHandle);
    std::shared_ptr<Notification> released;
    std::lock_guard<std::mutex> guard(registry.lock);
    for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it)
    {
        if (it->first == value)
        {
            released = std::move(it->second);
            registry.entries.erase(it);
            return true;
        }
    }
    return false;
}

void Fail(Notification& n, DWORD code)
{
    if (n.failure == ERROR_SUCCESS)
        n.failure = code;
    n.bSignalled = true;
}

bool Matches(const Notification& n, bool bDirectory)
{
    return (n.filter & (bDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

// A walk that a change set off (a new directory, one that became readable,
// the end of a batch): a failure ends the watch, and what it found already
// there is a change when it is of the watched kind.
template <typename Walk>
void WalkForChange(Notification& n, Walk walk)
{
    compat::WalkFindings findings;
    findings.bWantFiles = Matches(n, false);
    const int err = walk(findings);
    if (err != 0)
        Fail(n, compat::Win32FromErrno(err));
    else if ((findings.bSawFile && Matches(n, false)) || (findings.bSawDirectory && Matches(n, true)))
        n.bSignalled = true;
}

// An event of the inotify watch of a filesystem watch's root.
void ProcessRootEvent(Notification& n, const struct inotify_event& event)
{
    if (event.mask & IN_UNMOUNT)
        Fail(n, ERROR_DEV_NOT_EXIST);
    else if (event.mask & (IN_DELETE_SELF | IN_IGNORED))
        Fail(n, ERROR_FILE_NOT_FOUND);
}

// Reads the queue of fd without blocking, a buffer at a time, for at most
// kReadsPerDrain buffers, so that a storm of events never keeps a wait from
// returning; apply gets the bytes of each.
template <typename Apply>
bool ReadQueue(Notification& n, int fd, size_t cbLongestEvent, Apply apply)
{
    bool bRead = false;
    for (int round = 0; round < kReadsPerDrain && n.failure == ERROR_SUCCESS;)
    {
        const ssize_t cb = read(fd, n.events.data(), n.events.size());
        if (cb < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                Fail(n, compat::Win32FromErrno(errno));
            break;
        }
        if (cb == 0)
            break;
        bRead = true;
        apply(static_cast<size_t>(cb));
        if (static_cast<size_t>(cb) + cbLongestEvent <= n.events.size())
            break;
        ++round;
    }
    return bRead;
}

template <typename Each>
void ForEachInotifyEvent(const std::vector<char>& buffer, size_t cb, Each each)
{
    for (size_t pos = 0; pos < cb;)
    {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + pos);
        pos += sizeof(struct inotify_event) + event->len;
        each(*event);
    }
}

void ProcessEvent(Notification& n, const struct inotify_event& event, bool& bRescan)
{
    if (event.mask & IN_Q_OVERFLOW)
    {
        // Changes were lost: that is a change, and the tree may lack
        // directories made meanwhile.
        n.bSignalled = true;
        if (n.tree)
            bRescan = true;
        return;
    }
    if (event.mask & IN_UNMOUNT)
    {
        // Only the filesystem of the root is watched: it is gone.
        Fail(n, ERROR_DEV_NOT_EXIST);
        return;
    }
    if (event.wd == n.rootWd && (event.mask & (IN_DELETE_SELF | IN_IGNORED)))
    {
        Fail(n, ERROR_FILE_NOT_FOUND);
        return;
    }
    if (n.tree)
    {
        bool bNameChange = false;
        WalkForChange(n, [&](compat::WalkFindings& findings) {
            return n.tree->OnEvent(event, findings, bNameChange);
        });
        if (bNameChange && Matches(n, (event.mask & IN_ISDIR) != 0))
            n.bSignalled = true;
        return;
    }
    if (!(event.mask & kNameEvents) || event.len == 0 || (event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_ATTRIB)))
        return;
    if (event.wd != n.rootWd)
        return;
    if (Matches(n, (event.mask & IN_ISDIR) != 0))
        n.bSignalled = true;
}

// Reads and applies the events the kernel has queued, without blocking;
// whether there were any.
bool Drain(Notification& n)
{
    if (n.fd < 0)
        return false;
    bool bRead = false;
    try
    {
        if (n.bFanotify)
        {
            bRead = ReadQueue(n, n.fd, kLongestFanotifyEvent, [&n](size_t cb) {
                compat::FilesystemEvents events;
                compat::ParseFilesystemEvents(n.events.data(), cb, events);
                if (events.bMalformed)
                    Fail(n, ERROR_GEN_FAILURE);
                // Lost changes are a change.
                if (events.bOverflow || (events.bFile && Matches(n, false)) ||
                    (events.bDirectory && Matches(n, true)))
                    n.bSignalled = true;
            });
            bRead |= ReadQueue(n, n.rootFd, kLongestInotifyEvent, [&n](size_t cb) {
                ForEachInotifyEvent(n.events, cb, [&n](const struct inotify_event& event) {
                    if (n.failure == ERROR_SUCCESS)
                        ProcessRootEvent(n, event);
                });
            });
        }
        else
        {
            bool bRescan = false;
            bRead = ReadQueue(n, n.fd, kLongestInotifyEvent, [&n, &bRescan](size_t cb) {
                ForEachInotifyEvent(n.events, cb, [&n, &bRescan](const struct inotify_event& event) {
                    if (n.failure == ERROR_SUCCESS)
                        ProcessEvent(n, event, bRescan);
                });
            });
            if (n.tree && n.failure == ERROR_SUCCESS)
            {
                WalkForChange(n, [&n](compat::WalkFindings& findings) { return n.tree->EndBatch(findings); });
                if (bRescan && n.failure == ERROR_SUCCESS)
                {
                    const int err = n.tree->Rescan();
                    if (err != 0)
                        Fail(n, compat::Win32FromErrno(err));
                }
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        Fail(n, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (n.failure != ERROR_SUCCESS)
    {
        // A failed handle keeps nothing of the system's.
        if (n.failure == ERROR_NOT_ENOUGH_QUOTA && n.tree)
            n.neededWatches = n.tree->NeededWatches();
        n.tree.reset();
        close(n.fd);
        n.fd = -1;
        if (n.rootFd >= 0)
            close(n.rootFd);
        n.rootFd = -1;
    }
    return bRead;
}

}  // namespace

namespace {

// An inotify instance of its own, or the code why there is none (said on
// standard error when it is the limit of instances).
int NewInotifyInstance(DWORD& code)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
    {
        code = compat::InstanceFailure(errno);
        if (code == ERROR_NOT_ENOUGH_QUOTA)
            compat::TellInstanceShortage();
    }
    return fd;
}

// A subtree watch over fanotify where it can serve: ERROR_SUCCESS, or the
// code of the failure. bServes says whether fanotify could serve at all: if
// not, inotify takes over.
DWORD WatchFilesystem(Notification& n, const std::string& path, bool& bServes)
{
    bServes = false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return compat::Win32FromPathErrno(errno, path, true);
    char* lpReal = realpath(path.c_str(), nullptr);
    const std::string canonical = lpReal != nullptr ? lpReal : path;
    free(lpReal);
    if (!compat::IsWholeFilesystemRoot(fd, canonical))
    {
        close(fd);
        return ERROR_INVALID_PARAMETER;
    }
    const int fanFd = compat::OpenFilesystemMark(fd, n.filter);
    if (fanFd < 0)
    {
        close(fd);
        return compat::Win32FromErrno(-fanFd);
    }
    bServes = true;
    n.fd = fanFd;
    n.bFanotify = true;
    // The root's own watch, through the descriptor: the directory marked.
    DWORD code = ERROR_SUCCESS;
    n.rootFd = NewInotifyInstance(code);
    if (n.rootFd >= 0)
    {
        n.rootWd = inotify_add_watch(n.rootFd, compat::FdPath(fd).c_str(), IN_DELETE_SELF | IN_ONLYDIR);
        if (n.rootWd < 0)
        {
            const int err = errno;
            code = compat::Win32FromErrno(err);
            if (err == ENOSPC)
                compat::TellWatchShortage(1, false);
        }
    }
    close(fd);
    return code;
}

}  // namespace

HANDLE FindFirstChangeNotificationW(LPCWSTR lpPathName, BOOL bWatchSubtree, DWORD dwNotifyFilter)
{
    if (dwNotifyFilter == 0 || (dwNotifyFilter & ~kKnownFilters) != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (lpPathName == nullptr || lpPathName[0] == L'\0')
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    try
    {
        const std::string path = compat::EncodeWide(lpPathName);
        auto n = std::make_shared<Notification>();
        n->filter = dwNotifyFilter;
        n->events.resize(kEventBytes);
        const compat::TreeBackend backend = compat::TheTreeBackend();
        if (bWatchSubtree && backend != compat::TreeBackend::kInotify)
        {
            bool bServes = false;
            const DWORD code = WatchFilesystem(*n, path, bServes);
            if (code == ERROR_SUCCESS)
                return Register(std::move(n));
            if (bServes || backend == compat::TreeBackend::kFanotify)
            {
                SetLastError(code);
                return INVALID_HANDLE_VALUE;
            }
            // Not here: inotify serves, and says what is wrong if anything is.
        }
        DWORD code = ERROR_SUCCESS;
        n->fd = NewInotifyInstance(code);
        if (n->fd < 0)
        {
            SetLastError(code);
            return INVALID_HANDLE_VALUE;
        }
        if (bWatchSubtree)
        {
            n->tree = std::make_unique<compat::DirTree>(n->fd, kTreeMask);
            const int err = n->tree->Build(path, n->rootWd);
            if (err != 0)
            {
                if (err == ENOSPC)
                    compat::TellWatchShortage(n->tree->NeededWatches(), true);
                SetLastError(compat::Win32FromPathErrno(err, path, true));
                return INVALID_HANDLE_VALUE;
            }
        }
        else
        {
            n->rootWd = inotify_add_watch(n->fd, path.c_str(), kDirectoryMask);
            if (n->rootWd < 0)
            {
                const int err = errno;
                if (err == ENOSPC)
                    compat::TellWatchShortage(1, false);
                SetLastError(compat::Win32FromPathErrno(err, path, true));
                return INVALID_HANDLE_VALUE;
            }
        }
        return Register(std::move(n));
    }
    catch (const std::bad_alloc&)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL FindNextChangeNotification(HANDLE hChangeHandle)
{
    const std::shared_ptr<Notification> n = Lookup(hChangeHandle);
    if (!n)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The notice the caller has just written may have woken its reader on
    // this very processor (a pipe wakes its reader where the writer runs):
    // let it read the notice now rather than after the re-arm, the next line
    // and the next wait. With both on one processor: 26 µs from a change to
    // its notice read, against 35 µs without (inotifywait: 26 µs).
    sched_yield();
    std::lock_guard<std::mutex> guard(n->lock);
    if (n->failure == ERROR_SUCCESS)
    {
        if (n->bBusy)
        {
            // Changes come faster than notices: a pause, so that the next
            // notice stands for more of them.
            struct timespec pause = {0, kPauseMs * 1000000};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
            {
            }
        }
        // What came in since the wait returned signals it again at once.
        n->bSignalled = false;
        Drain(*n);
        n->bBusy = n->bSignalled;
        n->lastLookMs = compat::NowMs();
    }
    if (n->failure != ERROR_SUCCESS)
    {
        if (n->failure == ERROR_NOT_ENOUGH_QUOTA && n->neededWatches != 0 && !n->bShortageTold)
        {
            // The tree grew past the limit: said once, like at the start.
            n->bShortageTold = true;
            compat::TellWatchShortage(n->neededWatches, true);
        }
        SetLastError(n->failure);
        return FALSE;
    }
    return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE hChangeHandle)
{
    if (!Unregister(hChangeHandle))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<Notification> objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i)
    {
        objects[i] = Lookup(lpHandles[i]);
        if (!objects[i])
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting for all of a list that names one object twice is refused.
        for (DWORD j = 0; bWaitAll && j < i; ++j)
        {
            if (objects[j] == objects[i])
            {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }

    const int64_t deadline = dwMilliseconds == INFINITE ? 0 : compat::NowMs() + dwMilliseconds;
    // Each handle's queues; the kernel says which have something to read.
    struct pollfd fds[2 * MAXIMUM_WAIT_OBJECTS];
    DWORD owners[2 * MAXIMUM_WAIT_OBJECTS];
    bool bLeftOut[MAXIMUM_WAIT_OBJECTS] = {};
    bool bAnyLeftOut = false;
    bool bLookedAround = false;
    for (bool bPolled = false;; bPolled = true)
    {
        DWORD first = WAIT_TIMEOUT;
        DWORD signalled = 0;
        int64_t lastLook[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < nCount; ++i)
        {
            Notification& n = *objects[i];
            std::lock_guard<std::mutex> guard(n.lock);
            lastLook[i] = n.lastLookMs;
            if (n.bSignalled)
            {
                ++signalled;
                if (first == WAIT_TIMEOUT)
                    first = i;
            }
        }
        if (bWaitAll && signalled == nCount)
            return WAIT_OBJECT_0;

        const int64_t now = compat::NowMs();
        bool bSelected[MAXIMUM_WAIT_OBJECTS];
        int timeout = -1;
        bool bCapped = false;
        const bool bLook = !bWaitAll && first != WAIT_TIMEOUT;
        if (bLook)
        {
            // One look without waiting: the handles below the first
            // signalled one (the lowest position wins), and those after it
            // that no wait has read for a while.
            if (bLookedAround)
                return WAIT_OBJECT_0 + first;
            bLookedAround = true;
            for (DWORD i = 0; i < nCount; ++i)
                bSelected[i] = i < first || (i > first && now - lastLook[i] >= kStaleMs);
            timeout = 0;
        }
        else
        {
            for (DWORD i = 0; i < nCount; ++i)
                bSelected[i] = !bLeftOut[i];
            if (dwMilliseconds != INFINITE)
            {
                const int64_t remaining = deadline - now;
                // Past the time limit, once the queues were looked at: even
                // a storm of changes of no interest does not hold the wait.
                if (remaining <= 0 && bPolled)
                    return WAIT_TIMEOUT;
                timeout = remaining <= 0 ? 0 : remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
            }
            if (bAnyLeftOut && (timeout < 0 || timeout > kPauseMs))
            {
                timeout = static_cast<int>(kPauseMs);
                bCapped = true;
            }
        }
        nfds_t nfds = 0;
        for (DWORD i = 0; i < nCount; ++i)
        {
            if (!bSelected[i])
                continue;
            Notification& n = *objects[i];
            std::lock_guard<std::mutex> guard(n.lock);
            for (const int fd : {n.fd, n.rootFd})
            {
                if (fd >= 0)
                {
                    owners[nfds] = i;
                    fds[nfds++] = pollfd{fd, POLLIN, 0};
                }
            }
        }
        if (nfds == 0)
        {
            if (bLook)
                return WAIT_OBJECT_0 + first;
            if (!bAnyLeftOut)
            {
                // Every handle without a queue is signalled, so this is not
                // met; it must never become a wait without end.
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
        const int ready = poll(fds, nfds, timeout);
        if (ready < 0 && errno != EINTR)
        {
            SetLastError(compat::Win32FromErrno(errno));
            return WAIT_FAILED;
        }
        if (ready <= 0 && bCapped)
        {
            // The pause is over: every queue is waited on again.
            memset(bLeftOut, 0, sizeof bLeftOut);
            bAnyLeftOut = false;
            continue;
        }
        if (ready == 0 && timeout > 0)
            return WAIT_TIMEOUT;
        const int64_t drained = compat::NowMs();
        // A handle whose queues the kernel found empty has been looked at
        // just now as much as one that was read: no look without waiting
        // needs to ask again.
        bool bReady[MAXIMUM_WAIT_OBJECTS] = {};
        for (nfds_t k = 0; ready > 0 && k < nfds; ++k)
            bReady[owners[k]] = bReady[owners[k]] || fds[k].revents != 0;
        for (nfds_t k = 0; ready >= 0 && k < nfds; ++k)
        {
            // Each handle once: its queues are next to each other.
            if (bReady[owners[k]] || (k > 0 && owners[k - 1] == owners[k]))
                continue;
            Notification& n = *objects[owners[k]];
            std::lock_guard<std::mutex> guard(n.lock);
            n.lastLookMs = drained;
        }
        for (nfds_t k = 0; ready > 0 && k < nfds; ++k)
        {
            if (fds[k].revents == 0 || (k > 0 && owners[k - 1] == owners[k] && fds[k - 1].revents != 0))
                continue;  // nothing there, or that handle was just drained
            const DWORD i = owners[k];
            Notification& n = *objects[i];
            std::lock_guard<std::mutex> guard(n.lock);
            const bool bRead = Drain(n);
            n.lastLookMs = drained;
            if (n.bSignalled && !bWaitAll && !bLook)
                break;  // the rest can wait: this one is the answer, or one below it
            if (bRead && !n.bSignalled && !bLook)
            {
                if (drained - n.lastDullMs <= kPauseMs)
                {
                    bLeftOut[i] = true;
                    bAnyLeftOut = true;
                }
                n.lastDullMs = drained;
            }
        }
    }
}
