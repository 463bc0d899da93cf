// Provides FindFirstChangeNotificationW (which backend serves a handle:
// fanotify where it can, inotify otherwise), FindNextChangeNotification
// (the re-arm, with its pause), FindCloseChangeNotification, the handle
// registry and the drain of a handle's queues.
#include "compat/notify/handles.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "compat/notify/backends.h"
#include "compat/system/limits.h"
#include "compat/system/filesystems.h"
#include "compat/system/sys.h"
#include "compat/win32/text.h"
#include "compat/notify/notification.h"

namespace compat {

namespace {

constexpr DWORD kKnownFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr size_t kEventBytes = 32768;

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

HANDLE Register(std::shared_ptr<Notification> notification)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const uintptr_t value = registry.next;
    registry.next += 4;
    registry.entries.emplace_back(value, std::move(notification));
    return reinterpret_cast<HANDLE>(value);
}

bool Unregister(HANDLE handle)
{
    Registry& registry = TheRegistry();
    const auto value = reinterpret_cast<uintptr_t>(handle);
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

// Changes come faster than notices: a pause before the re-arm, so that the
// next notice stands for more of them.
void PauseBeforeRearm()
{
    struct timespec pause = {0, kPauseMs * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

}  // namespace

TreeBackend& TheTreeBackend()
{
    static TreeBackend backend = TreeBackend::kAutomatic;
    return backend;
}

Notification::~Notification() = default;

std::shared_ptr<Notification> Lookup(HANDLE handle)
{
    Registry& registry = TheRegistry();
    const auto value = reinterpret_cast<uintptr_t>(handle);
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const auto& entry : registry.entries)
        if (entry.first == value)
            return entry.second;
    return nullptr;
}

bool Drain(Notification& n)
{
    if (!n.backend)
        return false;
    bool anyRead = false;
    try
    {
        anyRead = n.backend->Drain(n);
    }
    catch (const std::bad_alloc&)
    {
        Fail(n, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (n.failure != ERROR_SUCCESS)
    {
        // A failed handle keeps nothing of the system's.
        if (n.failure == ERROR_NOT_ENOUGH_QUOTA)
            n.neededWatches = n.backend->NeededWatches();
        n.backend.reset();
    }
    return anyRead;
}

}  // namespace compat

HANDLE FindFirstChangeNotificationW(LPCWSTR lpPathName, BOOL bWatchSubtree, DWORD dwNotifyFilter)
{
    if (dwNotifyFilter == 0 || (dwNotifyFilter & ~compat::kKnownFilters) != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (lpPathName == nullptr || lpPathName[0] == L'\0')
    {
        compat::NoteFailure(std::string(), ERROR_PATH_NOT_FOUND, ENOENT);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    try
    {
        path = compat::EncodeWide(lpPathName);
        auto n = std::make_shared<compat::Notification>();
        n->path = path;
        n->filter = dwNotifyFilter;
        n->events.resize(compat::kEventBytes);
        const compat::TreeBackend backend = compat::TheTreeBackend();
        // Where the filesystem can change without this kernel seeing it,
        // the tree is the inotify tree, whose table of directories the poll
        // compares with the filesystem (poll/poll.h): a fanotify mark has
        // no table.
        const bool changesBehind = compat::ChangesBehindKernel(path);
        if (bWatchSubtree && backend != compat::TreeBackend::kInotify &&
            (backend == compat::TreeBackend::kFanotify || !changesBehind))
        {
            bool serves = false;
            const DWORD code = compat::WatchFilesystem(*n, path, serves);
            if (code == ERROR_SUCCESS)
                return compat::Register(std::move(n));
            if (serves || backend == compat::TreeBackend::kFanotify)
            {
                compat::NoteFailure(path, code, compat::ErrnoBehind(code));
                SetLastError(code);
                return INVALID_HANDLE_VALUE;
            }
            // Not here: inotify serves, and says what is wrong if anything is.
        }
        const DWORD code = compat::WatchWithInotify(*n, path, bWatchSubtree != FALSE, changesBehind);
        if (code != ERROR_SUCCESS)
        {
            compat::NoteFailure(path, code, compat::ErrnoBehind(code));
            SetLastError(code);
            return INVALID_HANDLE_VALUE;
        }
        return compat::Register(std::move(n));
    }
    catch (const std::bad_alloc&)
    {
        if (!path.empty())
            compat::NoteFailure(path, ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL FindNextChangeNotification(HANDLE hChangeHandle)
{
    const std::shared_ptr<compat::Notification> n = compat::Lookup(hChangeHandle);
    if (!n)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The notice the caller has just written may have woken its reader on
    // this very processor (a pipe wakes its reader where the writer runs):
    // let it read the notice now rather than after the re-arm, the next line
    // and the next wait, which shortens a notice's way to its reader when
    // both share a processor (bench/README.md, "Figures behind the layer's
    // choices").
    sched_yield();
    std::lock_guard<std::mutex> guard(n->lock);
    if (n->failure == ERROR_SUCCESS)
    {
        if (n->busy)
            compat::PauseBeforeRearm();
        // What came in since the wait returned signals it again at once.
        n->signalled = false;
        compat::Drain(*n);
        n->busy = n->signalled;
        n->lastLookMs = compat::NowMs();
    }
    if (n->failure != ERROR_SUCCESS)
    {
        if (n->failure == ERROR_NOT_ENOUGH_QUOTA && n->neededWatches != 0 && !n->shortageTold)
        {
            // The tree grew past the limit: said once, like at the start.
            n->shortageTold = true;
            compat::TellWatchShortage(n->neededWatches, true, -1);
        }
        compat::NoteFailure(n->path, n->failure, n->failureErrno);
        SetLastError(n->failure);
        return FALSE;
    }
    return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE hChangeHandle)
{
    if (!compat::Unregister(hChangeHandle))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
