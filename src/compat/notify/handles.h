// The handles of the change notifications: which kernel interface serves a
// subtree (TreeBackend), the handle registry and the drain of a handle's
// queues. The record behind a handle is in notification.h, the interfaces
// that serve it in backends.h.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_NOTIFY_HANDLES_H
#define DIRWATCH_COMPAT_NOTIFY_HANDLES_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/notify/notification.h"

namespace compat {

// Which kernel interface a subtree notification uses. The layer chooses by
// itself (kAutomatic: fanotify where it can serve, inotify elsewhere); the
// tests force one or the other, and a forced fanotify that cannot serve
// makes FindFirstChangeNotificationW fail instead of falling back.
enum class TreeBackend { kAutomatic, kInotify, kFanotify };
TreeBackend& TheTreeBackend();

// The notification of a handle; nothing for a value never handed out or
// closed since.
std::shared_ptr<Notification> Lookup(HANDLE handle);

// Reads and applies the events the kernel has queued, through the backend;
// whether there were any. A failure releases the backend.
bool Drain(Notification& n);

}  // namespace compat

#endif
