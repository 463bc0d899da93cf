// The walk's policy for this machine: its size, the threads a walk uses
// (their stacks, their arena), the inotify instances a tree spreads over,
// the descriptors a walk keeps open, and the settings the tests change
// (WalkSettings).
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WALK_POLICY_H
#define DIRWATCH_COMPAT_WALK_POLICY_H

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace compat {

// Settings of the walks for the tests; the layer never changes them.
struct WalkSettings {
    // Threads a walk of a whole tree may use; 0: as many as pay here.
    unsigned threads = 0;
    // How long a walk runs before the progress line shows, and whether it
    // may show at all (standard error must also be a terminal).
    unsigned progressDelayMs = 500;
    bool showProgress = true;
    // Whether a link count of 2 may tell a directory without subdirectories
    // on the filesystems that count them so.
    bool trustLinkCounts = true;
    // inotify instances a tree may spread its watches over, before its
    // share of those free; 0: as many as pay here (TreeInstances).
    unsigned instances = 0;
    // Shortages the tests make: the helper threads a walk may start before
    // a start fails as it does when no task can be had (a limit of
    // threads), and how many visits in helper threads fail as when memory
    // cannot be had.
    unsigned threadStarts = ~0u;
    unsigned helperShortages = 0;
    // Walks whose first directory's record cannot be had, as when memory
    // cannot be had: the walk fails with the descriptor it was given closed.
    unsigned startShortages = 0;
    // Every instance looks taken by another thread whenever a walk is to add
    // a watch into it, as on a machine whose threads all meet there.
    bool instancesTaken = false;
};
WalkSettings& TheWalkSettings();

// The threads a walk of a whole tree uses at most on this machine, on a
// filesystem on a disk or in memory, with its watches on `instances`
// inotify instances.
unsigned WalkThreads(bool onDisk, unsigned instances = 1);

// The inotify instances a tree may spread its watches over on this
// machine, as many as pay here (InstancesThatPay); of them it keeps, past
// its first, no more than its share of those free (below).
unsigned TreeInstances();

// The instances that pay for a walk on `processors`, with `threads` (0: as
// many as pay), under a limit of `limit` instances a user (-1 where
// unknown): at most kMostInstances and a quarter of the limit. The kernel
// adds the watches of one instance one at a time: past 4 threads, more
// threads on one instance only wait for each other, while each on an
// instance of its own goes on faster (bench/README.md, walkbench --spread),
// on 2 processors too; twice as many instances as threads, so that threads
// seldom meet on one.
unsigned InstancesThatPay(unsigned processors, unsigned threads, long limit);

// Past its first, a tree keeps at most half of the instances free when its
// walk starts: the other half stays for the user's other programs, which an
// instance they cannot have fails (EMFILE), where the tree on fewer only
// walks a little slower.
constexpr unsigned kShareOfFreeInstances = 2;
// How many are free only the kernel knows, across every process of the
// user and every user namespace that counts them: it refuses the first
// instance past them (a count of the instances open in the user's
// processes would read every descriptor of each, and miss those it may not
// read). So the tree opens twice the instances it wants past its first, or
// until one is refused, keeps half of those it opened (InstancesToKeep) and
// closes the others aside, holding twice its share for a moment only.
// Where the limit is this many times the instances that pay or more, it
// opens only those it wants: the user's programs would have to hold nearly
// all of the limit for the share to change anything, and should the kernel
// refuse one all the same, the tree keeps half of those it opened.
constexpr long kLimitPastAsking = 16;

// Of `wanted` instances in all (what pays), how many a tree opens past its
// first under a limit of `limit` (-1 where unknown).
inline unsigned InstancesToOpen(unsigned wanted, long limit)
{
    if (wanted <= 1)
        return 0;
    if (limit <= 0 || limit / kLimitPastAsking >= static_cast<long>(wanted))
        return wanted - 1;
    return (wanted - 1) * kShareOfFreeInstances;
}

// Of `opened` instances past its first, refused if the kernel refused the
// next for the limit (all that were free are opened), how many the tree
// keeps.
inline unsigned InstancesToKeep(unsigned wanted, unsigned opened, bool refused)
{
    const unsigned most = wanted > 1 ? wanted - 1 : 0;
    return std::min(most, refused ? opened / kShareOfFreeInstances : opened);
}

// The descriptors a walk of the whole tree may keep open.
size_t WalkFdBudget();

// The stack of a walk's helper thread: what a visit uses, with room to
// spare (a visit keeps its buffers on the heap), whatever the stack limit
// (a thread of its own would get the limit's size, 8 MiB by default, and
// the address space for it). The sanitizers' frames are several times
// larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWalkStackBytes = size_t{1} << 20;
#else
constexpr size_t kWalkStackBytes = size_t{256} << 10;
#endif

// Before a walk's first helper thread: the threads share the allocator's
// one arena instead of one each. Each arena reserves 64 MiB of address
// space (128 MiB while it is aligned), so that a tree that fits well under
// a limit of address space had its walk fail for the reserve of its
// threads' arenas.
void ShareOneArena();

// Before a walk's first helper thread: the process's table of descriptors
// grown at once to hold `count` of them more than it holds now, by a
// duplicate of anyFd (open) taken at that height and closed again. The
// kernel grows the table by doubling when a descriptor does not fit; in a
// process of several threads each growth waits for an RCU grace period,
// and every thread that opens a file meanwhile waits with it: a walk that
// grew it as it went stalled at each doubling, for a good part of the walk
// (bench/README.md, "Figures behind the layer's choices"). The table stays
// grown (a few KiB of the kernel's, no
// more than the walk could have grown it to); where the limit of
// descriptors is lower, up to the limit; nothing where a descriptor cannot
// be had.
void GrowDescriptorTable(int anyFd, size_t count);

// A failure for want of a resource that fewer threads may not meet: no
// memory, no descriptors, no task.
inline bool IsShortage(int err)
{
    return err == ENOMEM || err == EMFILE || err == ENFILE || err == EAGAIN;
}

}  // namespace compat

#endif
