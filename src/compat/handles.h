// The change notifications behind the handles: the Notification record,
// which kernel interface serves a subtree (TreeBackend), the handle
// registry and the drain of a handle's queues. The interfaces themselves
// are in backends.h.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_HANDLES_H
#define DIRWATCH_COMPAT_HANDLES_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/internal.h"

namespace compat {

// Which kernel interface a subtree notification uses. The layer chooses by
// itself (kAutomatic: fanotify where it can serve, inotify elsewhere); the
// tests force one or the other, and a forced fanotify that cannot serve
// makes FindFirstChangeNotificationW fail instead of falling back.
enum class TreeBackend { kAutomatic, kInotify, kFanotify };
TreeBackend& TheTreeBackend();

// What serves a notification (backends.h).
class Backend;

// One change notification.
struct Notification {
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    ~Notification();  // where Backend is whole (handles.cpp)

    std::mutex lock;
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
    // Nothing once the handle failed: a failed handle keeps nothing of the
    // system's.
    std::unique_ptr<Backend> backend;
    std::vector<char> events;  // the buffer the drains read into
};

inline void Fail(Notification& n, DWORD code)
{
    if (n.failure == ERROR_SUCCESS)
        n.failure = code;
    n.bSignalled = true;
}

// Whether a change of a directory (or a non-directory) is of the kind n
// watches.
inline bool Matches(const Notification& n, bool bDirectory)
{
    return (n.filter & (bDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

// The notification of a handle; nothing for a value never handed out or
// closed since.
std::shared_ptr<Notification> Lookup(HANDLE hHandle);

// Reads and applies the events the kernel has queued, through the backend;
// whether there were any. A failure releases the backend.
bool Drain(Notification& n);

}  // namespace compat

#endif
