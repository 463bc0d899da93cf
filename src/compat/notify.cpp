// Provides FindFirstChangeNotificationW, FindNextChangeNotification,
// FindCloseChangeNotification and WaitForMultipleObjects over inotify.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "compat/internal.h"
#include "compat/treewalk.h"

namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The directory itself: its entries, and its removal.
constexpr uint32_t kDirectoryMask = kNameEvents | IN_DELETE_SELF | IN_ONLYDIR;
// Each directory of a tree: also its moves, to tell when it leaves the tree.
constexpr uint32_t kTreeMask = kDirectoryMask | IN_MOVE_SELF;
constexpr DWORD kKnownFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr size_t kEventBytes = 32768;
// A drain reads at most this many buffers, so that a storm of events never
// keeps a wait from returning.
constexpr int kReadsPerDrain = 64;

// One change notification: its own inotify instance, the root's watch and,
// for a subtree, the tree of watched directories.
struct Notification {
    std::mutex lock;
    int fd = -1;
    int rootWd = 0;
    DWORD filter = 0;
    bool bSignalled = false;
    // Once set, the handle stays signalled and every re-arm fails with it.
    DWORD failure = ERROR_SUCCESS;
    std::unique_ptr<compat::DirTree> tree;
    std::vector<char> events;

    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    ~Notification()
    {
        if (fd >= 0)
            close(fd);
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

// inotify_init1 gives EMFILE both when the process is out of descriptors
// and when the user is out of inotify instances: a descriptor of another
// kind tells them apart.
DWORD InstanceFailure(int err)
{
    if (err != EMFILE)
        return compat::Win32FromErrno(err);
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0)
    {
        close(probe);
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    return errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_QUOTA;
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
    if (event.mask & IN_IGNORED)
    {
        if (n.tree)
            n.tree->Forget(event.wd);
        return;
    }
    if (event.mask & IN_MOVE_SELF)
    {
        if (n.tree)
            n.tree->MovedSelf(event.wd);
        return;
    }
    if (!(event.mask & kNameEvents) || event.len == 0)
        return;
    if (n.tree ? !n.tree->IsAttached(event.wd) : event.wd != n.rootWd)
        return;

    const bool bDirectory = (event.mask & IN_ISDIR) != 0;
    if (Matches(n, bDirectory))
        n.bSignalled = true;
    if (n.tree && bDirectory && (event.mask & (IN_CREATE | IN_MOVED_TO)))
    {
        compat::WalkFindings findings;
        findings.bWantFiles = Matches(n, false);
        const int err = n.tree->AddChild(event.wd, event.name, (event.mask & IN_CREATE) != 0, findings);
        if (err != 0)
        {
            Fail(n, compat::Win32FromErrno(err));
            return;
        }
        if ((findings.bSawFile && Matches(n, false)) || (findings.bSawDirectory && Matches(n, true)))
            n.bSignalled = true;
    }
}

// Reads and applies the events the kernel has queued, without blocking.
void Drain(Notification& n)
{
    if (n.fd < 0)
        return;
    try
    {
        bool bRescan = false;
        for (int round = 0; round < kReadsPerDrain && n.failure == ERROR_SUCCESS; ++round)
        {
            const ssize_t cb = read(n.fd, n.events.data(), n.events.size());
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
            for (ssize_t pos = 0; pos < cb && n.failure == ERROR_SUCCESS;)
            {
                const auto* event = reinterpret_cast<const struct inotify_event*>(n.events.data() + pos);
                pos += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                ProcessEvent(n, *event, bRescan);
            }
        }
        if (n.tree && n.failure == ERROR_SUCCESS)
        {
            n.tree->EndBatch();
            if (bRescan)
            {
                const int err = n.tree->Rescan();
                if (err != 0)
                    Fail(n, compat::Win32FromErrno(err));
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
        n.tree.reset();
        close(n.fd);
        n.fd = -1;
    }
}

int64_t NowMilliseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
        n->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (n->fd < 0)
        {
            SetLastError(InstanceFailure(errno));
            return INVALID_HANDLE_VALUE;
        }
        if (bWatchSubtree)
        {
            n->tree = std::make_unique<compat::DirTree>(n->fd, kTreeMask);
            const int err = n->tree->Build(path, n->rootWd);
            if (err != 0)
            {
                SetLastError(compat::Win32FromPathErrno(err, path, true));
                return INVALID_HANDLE_VALUE;
            }
        }
        else
        {
            n->rootWd = inotify_add_watch(n->fd, path.c_str(), kDirectoryMask);
            if (n->rootWd < 0)
            {
                SetLastError(compat::Win32FromPathErrno(errno, path, true));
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
    std::lock_guard<std::mutex> guard(n->lock);
    if (n->failure == ERROR_SUCCESS)
    {
        // What came in since the wait returned signals it again at once.
        n->bSignalled = false;
        Drain(*n);
    }
    if (n->failure != ERROR_SUCCESS)
    {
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

    const int64_t deadline = dwMilliseconds == INFINITE ? 0 : NowMilliseconds() + dwMilliseconds;
    struct pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (;;)
    {
        DWORD first = WAIT_TIMEOUT;
        DWORD signalled = 0;
        nfds_t nfds = 0;
        for (DWORD i = 0; i < nCount; ++i)
        {
            Notification& n = *objects[i];
            std::lock_guard<std::mutex> guard(n.lock);
            Drain(n);
            if (n.bSignalled)
            {
                ++signalled;
                if (first == WAIT_TIMEOUT)
                    first = i;
            }
            if (n.fd >= 0)
                fds[nfds++] = pollfd{n.fd, POLLIN, 0};
        }
        if (!bWaitAll && first != WAIT_TIMEOUT)
            return WAIT_OBJECT_0 + first;
        if (bWaitAll && signalled == nCount)
            return WAIT_OBJECT_0;

        int timeout = -1;
        if (dwMilliseconds != INFINITE)
        {
            const int64_t remaining = deadline - NowMilliseconds();
            if (remaining <= 0)
                return WAIT_TIMEOUT;
            timeout = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        }
        if (nfds == 0)
        {
            // Every handle without a queue is signalled, so this is not met;
            // it must never become a wait without end.
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (poll(fds, nfds, timeout) < 0 && errno != EINTR)
        {
            SetLastError(compat::Win32FromErrno(errno));
            return WAIT_FAILED;
        }
    }
}
