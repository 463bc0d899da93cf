// Provides the walk's policy (walk_policy.h): TheWalkSettings, WalkThreads,
// TreeInstances and WalkFdBudget, from the processors this process may use
// and its descriptor limit, and ShareOneArena.
#include "compat/walk_policy.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

#include "compat/tree_table.h"

namespace compat {

namespace {

// A walk of a filesystem in memory uses at most this many threads: past
// them adding watches, which the kernel serialises for one inotify
// instance, is all that is left (twice as many where the watches spread
// over several instances). On a disk whose caches are cold the walk
// waits for the disk most of the time, and more threads keep more reads
// in flight (an ext4 root of 60,000 directories, its caches dropped: 2.6 s
// with one thread, 0.76 s with 4, 0.42 s with 16; warm, 16 cost no more
// than 4).
constexpr unsigned kMostThreads = 4;
constexpr unsigned kMostThreadsSpread = 8;
constexpr unsigned kMostThreadsOnDisk = 16;
// A process with fewer descriptors than this keeps its tree on one
// instance: the others would take descriptors its walks may need.
constexpr rlim_t kDescriptorsToSpread = 256;

unsigned Processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return cpus;
}

}  // namespace

WalkSettings& TheWalkSettings()
{
    static WalkSettings settings;
    return settings;
}

unsigned WalkThreads(bool bOnDisk, unsigned instances)
{
    const unsigned forced = TheWalkSettings().threads;
    if (forced != 0)
        return forced;
    if (bOnDisk)
        return kMostThreadsOnDisk;
    const unsigned cpus = Processors();
    // One more than the processors: a thread waiting on the kernel's lock
    // leaves its processor to another.
    return cpus <= 1 ? 1 : std::min(cpus + 1, instances > 1 ? kMostThreadsSpread : kMostThreads);
}

unsigned TreeInstances()
{
    const unsigned forced = TheWalkSettings().instances;
    if (forced != 0)
        return std::min(forced, kMostInstances);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kDescriptorsToSpread)
        return 1;
    const unsigned cpus = Processors();
    unsigned most = cpus <= 2 ? 1 : std::min(cpus + 1, kMostInstances);
    // No more than threads to add into them.
    if (TheWalkSettings().threads != 0)
        most = std::min(most, TheWalkSettings().threads);
    return most;
}

void ShareOneArena()
{
    // Once: the setting holds for the process. The walk's threads allocate
    // little, mostly from their own caches of small blocks, and one arena
    // cost the walk no measurable time (bench/walkbench).
    static const bool bShared = mallopt(M_ARENA_MAX, 1) == 1;
    (void)bShared;
}

size_t WalkFdBudget()
{
    size_t budget = 64;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return budget;
    budget = std::min<size_t>(std::max<size_t>(limit.rlim_cur / 4, 16), 1024);
    if (limit.rlim_cur < kDescriptorsToSpread)
    {
        // Few descriptors: no more than are free, less one for each thread
        // that lists a directory and one for the table of mounts, so that
        // a walk that fits in them does not run out.
        size_t free = 0;
        for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd)
            free += fcntl(fd, F_GETFD) < 0 ? 1 : 0;
        const size_t reserve = 2;
        budget = std::min(budget, free > reserve + 1 ? free - reserve : 1);
    }
    return budget;
}

}  // namespace compat
