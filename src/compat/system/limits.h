// The lines on standard error that say which kernel limit ran out, the
// limit of inotify instances and those this user's programs hold, and the
// code of a failure to get an inotify instance.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_LIMITS_H
#define DIRWATCH_COMPAT_SYSTEM_LIMITS_H

#include <cstddef>

#include "compat/windows.h"

namespace compat {

// One line on standard error, just before the failure report, that says
// which limit ran out: needed is the number of watches the tree (or, with
// bTree false, the directory) needs at least; skipFd the inotify instance
// that was to hold them (-1 for none), whose watches are not counted again.
// Beside those it counts the watches the program holds itself, and only for
// what is left names this user's other programs.
void TellWatchShortage(size_t needed, bool bTree, int skipFd);

// The line for an inotify instance that could not be had for the limit.
void TellInstanceShortage();

// The inotify instances a user may have, by the limit that binds here; -1
// where it cannot be read. bNamespace: the limit that binds is this user
// namespace's own (user.max_inotify_instances, lower than the system's).
long UserInstanceLimit(bool* lpbNamespace = nullptr);

// The inotify instances this user's programs hold now, this one's among
// them, as far as /proc shows them: those open in every process of this
// user whose descriptors this process may read, with bNamespace only those
// of this user namespace (the kernel counts the others against the limit of
// the namespace they are in).
size_t HeldInotifyInstances(bool bNamespace);

// The Win32 code of inotify_init1's failure err: EMFILE stands both for the
// process's descriptors and for the user's inotify instances.
DWORD InstanceFailure(int err);

}  // namespace compat

#endif
