// One change notification (Notification): the record behind a handle, its
// failure and its filter, and the pace that the wait (wait.cpp) and the
// re-arm of a busy handle (handles.cpp) share.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_NOTIFY_NOTIFICATION_H
#define DIRWATCH_COMPAT_NOTIFY_NOTIFICATION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/system/errors.h"
#include "compat/windows.h"

namespace compat {

// A queue that held only changes of no interest twice within this long is
// left out of the wait for at most this long: a storm of them wakes the
// waiter once a millisecond, not once a change, while one such change alone
// (a file made in a directory of a tree watched for directory names) leaves
// the waiter asleep on every queue at once, not woken by a timer. The same
// pause comes before the re-arm of a handle whose changes come faster than
// its notices, so that each notice covers a millisecond's worth instead of
// one change.
constexpr int64_t kPauseMs = 1;

// What serves a notification (backends.h).
class Backend;

// One change notification.
struct Notification {
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    ~Notification();  // where Backend is whole (handles.cpp)

    std::mutex lock;
    std::string path;  // as the caller gave it, for the line that names a failure
    DWORD filter = 0;
    bool signalled = false;
    // Once set, the handle stays signalled and every re-arm fails with it.
    DWORD failure = ERROR_SUCCESS;
    int failureErrno = 0;  // the errno behind it (ErrnoBehind)
    // Out of inotify watches: what the tree needs, and whether it was said.
    size_t neededWatches = 0;
    bool shortageTold = false;
    // When a wait last read its queues, and whether its last re-arm found
    // new changes already there (the changes come faster than the notices).
    int64_t lastLookMs = 0;
    bool busy = false;
    // When a wait last found only changes of no interest in its queues.
    int64_t lastNoInterestMs = INT64_MIN / 2;
    // Nothing once the handle failed: a failed handle keeps nothing of the
    // system's.
    std::unique_ptr<Backend> backend;
    std::vector<char> events;  // the buffer the drains read into
};

inline void Fail(Notification& n, DWORD code)
{
    if (n.failure == ERROR_SUCCESS)
    {
        n.failure = code;
        n.failureErrno = ErrnoBehind(code);
    }
    n.signalled = true;
}

// Whether a change of a directory (or a non-directory) is of the kind n
// watches.
inline bool Matches(const Notification& n, bool isDirectory)
{
    return (n.filter & (isDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

}  // namespace compat

#endif
