// The lines on standard error that say which kernel limit ran out, and the
// code of a failure to get an inotify instance.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_LIMITS_H
#define DIRWATCH_COMPAT_SYSTEM_LIMITS_H

#include <cstddef>
#include <cstdint>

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

// The inotify watches a user may hold, by the limit that binds here (-1
// where it cannot be read), and whether it is the user namespace's own
// (user.max_inotify_watches) rather than the system's
// (fs.inotify.max_user_watches).
struct WatchLimit {
    long value = -1;
    bool userNamespace = false;
};
WatchLimit UserWatchLimit();

// The watches a tree leaves free for the user's other programs, whatever
// they hold already: a tenth of the limit (none where it is unknown). An
// editor, a build's watcher, a file manager started after the tree still
// get theirs.
inline size_t WatchReserve(long limit)
{
    return limit > 0 ? static_cast<size_t>(limit) / 10 : 0;
}

// The watches a tree may hold at most: the limit less the reserve, or,
// where the kernel refused one while the tree held held (refused), what
// was free then less the reserve. Never less than one, the root's.
inline size_t WatchBudget(long limit, bool refused, size_t held)
{
    const size_t reserve = WatchReserve(limit);
    if (refused)
        return held > reserve ? held - reserve : 1;
    if (limit < 0)
        return SIZE_MAX;
    const size_t all = static_cast<size_t>(limit);
    return all > reserve + 1 ? all - reserve : 1;
}

// The limit that would give every one of directories its watch beside the
// others that the user's other programs hold, the reserve left: the least
// n whose budget holds them all.
inline size_t LimitForAll(size_t directories, size_t others)
{
    const size_t needed = directories + others;
    size_t n = needed + needed / 9;
    while (n - WatchReserve(static_cast<long>(n)) < needed)
        ++n;
    while (n > needed && n - 1 - WatchReserve(static_cast<long>(n - 1)) >= needed)
        --n;
    return n;
}

// What a tree past its budget says once, on standard error: polled of its
// directories have no watch and are polled, a change there shows within
// about delayMs; budget is what the tree may hold, others what the user's
// programs held when the kernel refused a watch (0: none refused), and
// the command that would give each directory its watch.
void TellPolled(size_t polled, size_t directories, size_t budget, size_t others, int64_t delayMs);

// The Win32 code of inotify_init1's failure err: EMFILE stands both for the
// process's descriptors and for the user's inotify instances.
DWORD InstanceFailure(int err);

}  // namespace compat

#endif
