// Provides the walk's policy (policy.h): TheWalkSettings, WalkThreads,
// TreeInstances (InstancesThatPay) and WalkFdBudget, from the processors
// this process may use, its descriptor limit and the user's limit of
// inotify instances, and ShareOneArena and GrowDescriptorTable.
#include "compat/walk/policy.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "compat/system/limits.h"
#include "compat/system/unique_fd.h"
#include "compat/table/dir_table.h"

namespace compat {

namespace {

// A walk of a filesystem in memory on one inotify instance uses at most
// this many threads: past them adding watches, which the kernel serialises
// for one instance, is all that is left. Spread over several, one more
// than the processors, as many as the instances allow. On a disk whose
// caches are cold the walk waits for the disk most of the time, and more
// threads keep more reads in flight, while warm caches make the extra
// threads cost nothing (the figures: bench/README.md, "Figures behind the
// layer's choices").
constexpr unsigned kMostThreads = 4;
constexpr unsigned kMostThreadsOnDisk = 16;
// Instances for each thread of a walk. Each directory's watch goes into the
// instance its inode picks, so every thread adds into every instance, and
// two threads that meet on one wait for each other; twice as many
// instances as threads meet half as often (bench/README.md).
constexpr unsigned kInstancesPerThread = 2;
// A process with fewer descriptors than this keeps its tree on one
// instance: the others would take descriptors its walks may need.
constexpr rlim_t kDescriptorsToSpread = 256;
// A tree takes at most this share of the instances the user may have: the
// user's other programs need theirs (the limit is 128 by default).
constexpr unsigned kShareOfUserInstances = 4;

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

unsigned WalkThreads(bool onDisk, unsigned instances)
{
    const unsigned forced = TheWalkSettings().threads;
    if (forced != 0)
        return forced;
    if (onDisk)
        return kMostThreadsOnDisk;
    const unsigned cpus = Processors();
    // One more than the processors: a thread waiting on the kernel's lock
    // leaves its processor to another.
    return cpus <= 1 ? 1 : std::min(cpus + 1, instances > 1 ? kMostInstances : kMostThreads);
}

unsigned InstancesThatPay(unsigned processors, unsigned threads, long limit)
{
    if (processors <= 1)
        return 1;
    // Two for each of the walk's threads (WalkThreads), with 2
    // processors too: one instance was slower there as well
    // (bench/README.md).
    const unsigned walkThreads = threads != 0 ? threads : processors + 1;
    unsigned most = std::min(walkThreads * kInstancesPerThread, kMostInstances);
    if (limit > 0)
        most = std::min<unsigned>(most, static_cast<unsigned>(std::max(limit / kShareOfUserInstances, 1l)));
    return most;
}

unsigned TreeInstances()
{
    const unsigned forced = TheWalkSettings().instances;
    if (forced != 0)
        return std::min(forced, kMostInstances);
    struct rlimit descriptors;
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < kDescriptorsToSpread)
        return 1;
    return InstancesThatPay(Processors(), TheWalkSettings().threads, UserInstanceLimit());
}

void ShareOneArena()
{
    // Once: the setting holds for the process. The walk's threads allocate
    // little, mostly from their own caches of small blocks, and one arena
    // cost the walk no time that walkbench could measure (bench/README.md).
    static const bool shared = mallopt(M_ARENA_MAX, 1) == 1;
    (void)shared;
}

void GrowDescriptorTable(int anyFd, size_t count)
{
    // The lowest free descriptor stands for those held now.
    UniqueFd probe(fcntl(anyFd, F_DUPFD_CLOEXEC, 0));
    if (!probe)
        return;
    const int lowest = probe.get();
    probe.reset();
    size_t height = static_cast<size_t>(lowest) + count;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && height >= limit.rlim_cur)
        height = limit.rlim_cur - 1;
    if (height <= static_cast<size_t>(lowest) || height > static_cast<size_t>(INT_MAX))
        return;
    const UniqueFd top(fcntl(anyFd, F_DUPFD_CLOEXEC, static_cast<int>(height)));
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
