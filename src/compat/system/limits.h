// The lines on standard error that say which kernel limit ran out, and the
// code of a failure to get an inotify instance.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_LIMITS_H
#define DIRWATCH_COMPAT_SYSTEM_LIMITS_H

#include <cstddef>

#include "compat/windows.h"

namespace compat {

// One line on standard error, just before the failure report, that says
// which limit ran out: needed is the number of watches the tree (or, with
// tree false, the directory) needs at least; skipFd the inotify instance
// that was to hold them (-1 for none), whose watches are not counted again.
// Beside those it counts the watches the program holds itself, and only for
// what is left names this user's other programs.
void TellWatchShortage(size_t needed, bool tree, int skipFd);

// The line for an inotify instance that could not be had for the limit.
void TellInstanceShortage();

// The inotify instances a user may have, by the limit that binds here; -1
// where it cannot be read.
long UserInstanceLimit();

// The Win32 code of inotify_init1's failure err: EMFILE stands both for the
// process's descriptors and for the user's inotify instances.
DWORD InstanceFailure(int err);

}  // namespace compat

#endif
