// Provides TreeWalker: the walks that give the directories of a tree their
// watches (on threads, or in the calling thread), the ways of adding a
// watch (the working directory, /proc/self/fd, the path), the instance
// that holds a directory's watch, the progress line, WalkThreads,
// TreeInstances and TheWalkSettings. The records a walk finds moved
// while it ran are placed here too (Record).
#include "compat/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "compat/sys.h"

namespace compat {

namespace {

// The buffer of each walking thread for a directory's listing: a few
// hundred entries a read. Twice that bought no speed, and with 8 threads
// 128 KiB more at the peak.
constexpr size_t kListingBytes = 16384;
// A walk keeps the descriptor of a directory whose subdirectories wait to
// be opened while few are open; beyond that only every kAnchorLevels-th
// level keeps its own, and the others open relative to the nearest kept
// one, by a path of at most kAnchorLevels names (well within PATH_MAX).
constexpr uint32_t kAnchorLevels = 8;
// Counting a tree for which there are not enough watches stops after this.
constexpr int64_t kCountingMs = 2000;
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
constexpr int64_t kProgressEveryMs = 100;
// A walk after an event runs in the calling thread for this many
// directories, then on threads.
constexpr size_t kHandOverAfter = 1024;
// Whether watches go through /proc/self/fd; asked again at each walk of a
// whole tree, and when an attempt finds /proc gone.
std::atomic<bool> gbProcFd{true};

bool ProbeProcFd()
{
    const bool bHave = access("/proc/self/fd", X_OK) == 0;
    gbProcFd.store(bHave, std::memory_order_relaxed);
    return bHave;
}

}  // namespace

int OpenDirectoryAt(int baseFd, const char* lpRel, bool bFollow)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (bFollow ? 0 : O_NOFOLLOW);
    for (;;)
    {
        const int fd = openat(baseFd, lpRel, flags);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

namespace {

bool IsDotOrDotDot(const char* lpName)
{
    return lpName[0] == '.' && (lpName[1] == '\0' || (lpName[1] == '.' && lpName[2] == '\0'));
}

// Filesystems on which a directory's link count is 2 plus its
// subdirectories, so that 2 means none. Elsewhere (btrfs says 1, some say
// anything) every directory is listed.
bool CountsSubdirectoryLinks(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type))
    {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

std::string JoinRel(const std::string& rel, const char* lpName)
{
    return rel.empty() ? std::string(lpName) : rel + "/" + lpName;
}

// The line on standard error that shows how far a long walk has come,
// rewritten in place; only on a terminal.
class ProgressLine {
public:
    explicit ProgressLine(int64_t startMs)
    {
        const WalkSettings& settings = TheWalkSettings();
        bTerminal_ = settings.bProgress && isatty(STDERR_FILENO) == 1;
        nextMs_ = startMs + settings.progressDelayMs;
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { Erase(); }

    // When the next update is due; INT64_MAX when none ever is.
    int64_t DueMs() const { return bTerminal_ ? nextMs_ : INT64_MAX; }

    void Update(size_t watched)
    {
        const int64_t now = NowMs();
        if (!bTerminal_ || now < nextMs_)
            return;
        nextMs_ = now + kProgressEveryMs;
        char line[160];
        int cch = snprintf(line, sizeof line, "\r%s: watching the tree: %zu directories so far",
                           program_invocation_short_name, watched);
        if (cch <= 0)
            return;
        cch = std::min(cch, static_cast<int>(sizeof line) - 1);
        WriteStderr(line, static_cast<size_t>(cch));
        shown_ = std::max(shown_, static_cast<size_t>(cch - 1));
    }

    void Erase()
    {
        if (shown_ == 0)
            return;
        std::string blank = "\r" + std::string(shown_, ' ') + "\r";
        WriteStderr(blank);
        shown_ = 0;
    }

private:
    bool bTerminal_ = false;
    int64_t nextMs_ = 0;
    size_t shown_ = 0;
};

}  // namespace

WalkSettings& TheWalkSettings()
{
    static WalkSettings settings;
    return settings;
}

namespace {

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

// A directory a walk has open (or had: fd -1 once closed to save
// descriptors), for as long as it is being listed or has subdirectories
// waiting to be opened. Its fields do not change once others can see it.
struct TreeWalker::DirRef {
    DirRef* parent;  // holds a reference; nullptr at the start of a walk
    int fd;
    WatchKey wd;     // 0 once out of watches
    uint32_t depth;  // levels below the start of the walk
    uint32_t refs;   // under the job's lock
    bool bMountBelow;  // some mount point lies below it
    std::string name;  // in its parent
    std::string rel;   // relative to the root; kept where needed (mount points, paths without /proc)
};

// A watched directory waiting to be listed.
struct TreeWalker::WalkItem {
    DirRef* parent = nullptr;  // holds a reference; nullptr for the start
    DirRef* self = nullptr;    // the start of a walk, open and watched already
    std::string name;
    WatchKey wd = 0;
    bool bMountBelow = false;
};

// What one worker found in the directory it listed, recorded under the
// job's lock in one go.
struct TreeWalker::Scratch {
    struct Entry {
        WatchKey wd;
        uint32_t nameOffset;
        uint16_t nameLength;
        bool bLeaf;
        bool bMountBelow;
    };
    std::vector<char> listing;
    std::vector<Entry> entries;
    std::vector<char> names;
    // Watches that crossed into another mount, or whose directory belongs in
    // another instance (its name led elsewhere meanwhile).
    std::vector<WatchKey> foreign;
    std::vector<std::string> denied;  // subdirectories that could not be read
    std::vector<int> toClose;
    std::string path;
    WatchKey wdSelf = 0;
    bool bListed = false;
    bool bDenied = false;  // the directory itself could not be entered
    bool bNoSpace = false;
    bool bSawFile = false;
    bool bSawDirectory = false;
    size_t unwatched = 0;
};

// One walk: its queue of directories, the threads on it and its outcome.
// Everything but the atomics is under `lock`.
struct TreeWalker::Job {
    std::mutex lock;
    std::condition_variable work;         // an item to take, or the end
    std::condition_variable coordinator;  // the end, or a thread wanted
    std::vector<WalkItem> queue;
    unsigned busy = 0;
    unsigned waiting = 0;
    unsigned running = 0;
    unsigned maxThreads = 1;
    unsigned wanted = 0;
    bool bDone = false;
    int err = 0;
    std::atomic<bool> bNoSpace{false};  // out of watches: only counting from here on
    int64_t countUntilMs = 0;
    size_t unwatched = 0;
    size_t watched = 0;
    uint32_t stamp = 0;
    size_t handOverAfter = 0;  // a walk in the calling thread stops after this many
    bool bListLeaves = false;
    bool bPaths = false;  // no /proc: every directory keeps its path
    WalkFindings* findings = nullptr;
    std::atomic<size_t> openFds{0};
    size_t fdBudget = 64;
};

uint32_t TreeWalker::AddMask() const
{
    return watchMask_ | IN_MASK_ADD;
}

unsigned TreeWalker::Place(uint64_t ino) const
{
    if (instances_ <= 1)
        return 0;
    // Inode numbers often come in runs: a multiplicative hash spreads them.
    return static_cast<unsigned>(((ino * 0x9E3779B97F4A7C15ull) >> 32) % instances_);
}

unsigned TreeWalker::PlaceFd(int fd) const
{
    struct stat st;
    if (instances_ <= 1 || fstat(fd, &st) != 0)
        return 0;
    return Place(st.st_ino);
}

WatchKey TreeWalker::AddWatch(int fd, const std::string& rel)
{
    return AddWatchIn(PlaceFd(fd), fd, rel);
}

void TreeWalker::RemoveWatch(WatchKey key) const
{
    if (key > 0 && KeyInstance(key) < instances_)
        inotify_rm_watch(fds_[KeyInstance(key)], KeyWd(key));
}

WatchKey TreeWalker::AddWatchIn(unsigned instance, int fd, const std::string& rel)
{
    const int inotifyFd = fds_[instance];
    if (gbProcFd.load(std::memory_order_relaxed))
    {
        // Through the descriptor: no path to resolve again, whatever its
        // length.
        const int wd = inotify_add_watch(inotifyFd, FdPath(fd).c_str(), AddMask());
        if (wd >= 0)
            return MakeKey(instance, wd);
        if (errno != ENOENT || ProbeProcFd())
            return -errno;
    }
    std::string full = rootPath_;
    if (!rel.empty())
    {
        if (full != "/")
            full.push_back('/');
        full += rel;
    }
    const int wd = inotify_add_watch(inotifyFd, full.c_str(), AddMask() | IN_DONT_FOLLOW);
    return wd < 0 ? -errno : MakeKey(instance, wd);
}

int TreeWalker::LoadRoot(int rootFd)
{
    haveMountTable_ = mounts_.Load(rootPath_);
    ProbeProcFd();

    EntryStat st;
    const int err = StatEntry(rootFd, "", AT_EMPTY_PATH, st);
    if (err != 0)
        return err;
    rootDevice_ = st.device;
    rootMountId_ = st.mountId;
    bSpreads_ = CountsSubdirectoryLinks(rootFd);
    bCountsLinks_ = TheWalkSettings().bTrustLinkCounts && bSpreads_;
    struct statfs fs;
    bOnDisk_ = !(fstatfs(rootFd, &fs) == 0 && (static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC ||
                                               static_cast<unsigned long>(fs.f_type) == RAMFS_MAGIC));
    return 0;
}

TreeWalker::TreeWalker(const int* lpInotifyFds, unsigned count, uint32_t watchMask, DirTable& table,
                       DeniedDirectories& denied)
    : available_(std::min(std::max(count, 1u), kMostInstances)), watchMask_(watchMask), table_(table), denied_(denied)
{
    for (unsigned k = 0; k < kMostInstances; ++k)
        fds_[k] = k < available_ ? lpInotifyFds[k] : -1;
}

void TreeWalker::SettleInstances()
{
    instances_ = bSpreads_ ? available_ : 1;
}

void TreeWalker::SetRoot(const std::string& path)
{
    char* lpReal = realpath(path.c_str(), nullptr);
    if (lpReal != nullptr)
    {
        rootPath_ = lpReal;
        free(lpReal);
    }
    else
    {
        rootPath_ = path;
    }
}

bool TreeWalker::IsOtherFilesystem(int fd, int& err) const
{
    err = 0;
    if (haveMountTable_)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        err = errno;
        return true;
    }
    return st.st_dev != rootDevice_;
}

size_t TreeWalker::MemoryBytes() const
{
    return mounts_.MemoryBytes() + rootPath_.capacity();
}

size_t TreeWalker::FdBudget()
{
    size_t budget = 64;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        budget = std::min<size_t>(std::max<size_t>(limit.rlim_cur / 4, 16), 1024);
    return budget;
}

int TreeWalker::Walk(const WalkStart& start, bool bInCaller)
{
    Job job;
    job.stamp = start.stamp;
    job.bPaths = !gbProcFd.load(std::memory_order_relaxed);
    job.fdBudget = start.fdBudget;
    job.findings = start.findings;
    job.bListLeaves = start.bListLeaves;
    if (start.wd == 0)
    {
        // Out of watches already: the walk only counts what the tree needs.
        job.bNoSpace.store(true);
        job.err = ENOSPC;
        job.countUntilMs = NowMs() + kCountingMs;
        job.unwatched = 1;
    }
    WalkItem item;
    item.self = StartRef(start.fd, start.wd, start.rel);
    job.openFds = 1;
    job.queue.push_back(std::move(item));
    if (!bInCaller)
        return Run(job);
    RunHere(job);
    return Finish(job);
}

TreeWalker::DirRef* TreeWalker::StartRef(int fd, WatchKey wd, const std::string& rel)
{
    auto* dir = new DirRef{nullptr, fd, wd, 0, 1, mounts_.HasMountBelow(rel), std::string(), std::string()};
    if (dir->bMountBelow || !gbProcFd.load(std::memory_order_relaxed))
        dir->rel = rel;
    return dir;
}

int TreeWalker::OpenChild(Job& job, const DirRef& parent, const std::string& name)
{
    int fd;
    if (parent.fd >= 0)
    {
        fd = OpenDirectoryAt(parent.fd, name.c_str(), false);
    }
    else
    {
        // Through the nearest directory that kept its descriptor: the start
        // of the walk always does.
        std::string rel = name;
        const DirRef* anchor = &parent;
        while (anchor->fd < 0)
        {
            rel = anchor->name + "/" + rel;
            anchor = anchor->parent;
        }
        fd = OpenDirectoryAt(anchor->fd, rel.c_str(), false);
    }
    if (fd >= 0)
        job.openFds.fetch_add(1, std::memory_order_relaxed);
    return fd;
}

WatchKey TreeWalker::WatchChild(unsigned instance, const DirRef& dir, const char* lpName, Method method,
                                std::string& path)
{
    const uint32_t mask = AddMask() | IN_DONT_FOLLOW;
    const int inotifyFd = fds_[instance];
    int wd;
    if (method == Method::kWorkingDirectory)
    {
        // The working directory of this thread is dir.
        wd = inotify_add_watch(inotifyFd, lpName, mask);
    }
    else if (method == Method::kProcFd)
    {
        path = FdPath(dir.fd).c_str();
        path.push_back('/');
        path += lpName;
        wd = inotify_add_watch(inotifyFd, path.c_str(), mask);
    }
    else
    {
        path = rootPath_;
        if (path != "/")
            path.push_back('/');
        if (!dir.rel.empty())
            path += dir.rel + "/";
        path += lpName;
        wd = inotify_add_watch(inotifyFd, path.c_str(), mask);
    }
    return wd < 0 ? -errno : MakeKey(instance, wd);
}

WatchKey TreeWalker::WatchSelf(unsigned instance, const DirRef& dir, Method method)
{
    if (method == Method::kWorkingDirectory)
    {
        const int wd = inotify_add_watch(fds_[instance], ".", AddMask());
        return wd < 0 ? -errno : MakeKey(instance, wd);
    }
    return AddWatchIn(instance, dir.fd, dir.rel);
}

void TreeWalker::Visit(Job& job, WalkItem& item, Scratch& scratch, Method method)
{
    scratch.entries.clear();
    scratch.names.clear();
    scratch.foreign.clear();
    scratch.denied.clear();
    scratch.wdSelf = item.wd;
    scratch.bListed = false;
    scratch.bDenied = false;
    scratch.bNoSpace = false;
    scratch.bSawFile = false;
    scratch.bSawDirectory = false;
    scratch.unwatched = 0;
    bool bCountOnly = job.bNoSpace.load(std::memory_order_relaxed);
    DirRef* dir = item.self;
    if (dir != nullptr)
    {
        // A walk's first directory was opened before its watch was added.
        // Some filesystems (btrfs) list through a descriptor only what was
        // there when it was opened, until it is rewound: rewound now, the
        // listing holds everything made before the watch.
        lseek(dir->fd, 0, SEEK_SET);
    }
    else
    {
        const int fd = OpenChild(job, *item.parent, item.name);
        if (fd < 0)
        {
            // Gone or replaced since it was watched: its parent's events
            // tell what became of it. It stays unlisted, as one that may
            // not be read does.
            if (IsFatal(errno))
                throw std::system_error(errno, std::generic_category());
            scratch.bDenied = IsDenied(errno);
            return;
        }
        dir = new DirRef{item.parent, fd, item.wd, item.parent->depth + 1, 1, item.bMountBelow, item.name,
                         std::string()};
        if (job.bPaths || item.bMountBelow)
            dir->rel = JoinRel(item.parent->rel, item.name.c_str());
        // The parent's reference passes to dir.
        item.parent = nullptr;
        item.self = dir;
    }
    if (method == Method::kWorkingDirectory && fchdir(dir->fd) != 0)
    {
        // No search permission: nothing below it can be looked up.
        if (IsFatal(errno))
            throw std::system_error(errno, std::generic_category());
        scratch.bDenied = true;
        return;
    }
    if (item.wd != 0 && dir->depth != 0 && !bCountOnly)
    {
        // Its watch came by name: this makes sure the directory listed is
        // the one watched.
        const unsigned instance = KeyInstance(item.wd);
        WatchKey wd = WatchSelf(instance, *dir, method);
        if (wd > 0 && wd != item.wd && instances_ > 1 && PlaceFd(dir->fd) != instance)
        {
            // Its name led to another directory, which belongs in another
            // instance: its watch goes there.
            scratch.foreign.push_back(wd);
            wd = WatchSelf(PlaceFd(dir->fd), *dir, method);
        }
        if (wd == -ENOSPC)
        {
            scratch.bNoSpace = true;
            bCountOnly = true;
        }
        else if (wd < 0)
        {
            if (IsFatal(-wd))
                throw std::system_error(-wd, std::generic_category());
            scratch.bDenied = IsDenied(-wd);
            return;
        }
        else
        {
            scratch.wdSelf = wd;
        }
    }

    // Spread over instances, every entry is checked to be in the instance
    // its inode picks.
    const bool bStat = bCountsLinks_ || !haveMountTable_ || instances_ > 1;
    for (;;)
    {
        const ssize_t cb = getdents64(dir->fd, scratch.listing.data(), scratch.listing.size());
        if (cb == 0)
            break;
        if (cb < 0)
        {
            if (errno == EINTR)
                continue;
            if (IsFatal(errno))
                throw std::system_error(errno, std::generic_category());
            return;
        }
        for (ssize_t pos = 0; pos < cb;)
        {
            const auto* entry = reinterpret_cast<const struct dirent64*>(scratch.listing.data() + pos);
            pos += entry->d_reclen;
            const char* lpName = entry->d_name;
            if (IsDotOrDotDot(lpName))
                continue;
            unsigned char type = entry->d_type;
            uint64_t ino = entry->d_ino;
            if (type == DT_UNKNOWN)
            {
                struct stat st;
                if (fstatat(dir->fd, lpName, &st, AT_SYMLINK_NOFOLLOW) != 0)
                {
                    if (IsFatal(errno))
                        throw std::system_error(errno, std::generic_category());
                    continue;  // gone: its parent's events tell
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                ino = st.st_ino;
            }
            if (type != DT_DIR)
            {
                scratch.bSawFile = true;
                continue;
            }
            scratch.bSawDirectory = true;
            bool bMountBelow = false;
            if (dir->bMountBelow)
            {
                const std::string rel = JoinRel(dir->rel, lpName);
                if (mounts_.IsMountPoint(rel))
                    continue;
                bMountBelow = mounts_.HasMountBelow(rel);
            }
            WatchKey wd = 0;
            const unsigned instance = Place(ino);
            if (!bCountOnly)
            {
                wd = WatchChild(instance, *dir, lpName, method, scratch.path);
                if (wd == -ENOSPC)
                {
                    scratch.bNoSpace = true;
                    bCountOnly = true;
                    wd = 0;
                }
                else if (wd < 0)
                {
                    if (IsFatal(-wd))
                        throw std::system_error(-wd, std::generic_category());
                    if (IsDenied(-wd))
                        scratch.denied.emplace_back(lpName);
                    continue;  // gone, replaced or unreadable: skipped
                }
            }
            bool bLeaf = false;
            if (bStat)
            {
                // After the watch, so that a subdirectory made since the
                // listing either counts here or is an event of that watch.
                EntryStat st;
                const int err = StatEntry(dir->fd, lpName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, st);
                if (err != 0 && IsFatal(err))
                    throw std::system_error(err, std::generic_category());
                if (err != 0 || !S_ISDIR(st.mode))
                    continue;  // gone or replaced: its parent's events tell
                // By the mount id where the kernel gives it, else by the
                // device (which a bind mount of the same filesystem shares:
                // that one is the same volume anyway).
                const bool bOtherMount = rootMountId_ != 0 && st.mountId != 0
                                             ? st.mountId != rootMountId_
                                             : st.device != rootDevice_;
                // Replaced since the listing by a directory that belongs in
                // another instance: its parent's events tell.
                const bool bElsewhere = instances_ > 1 && Place(st.inode) != instance;
                if (bOtherMount || bElsewhere)
                {
                    // A mount made since the table was read, or the above.
                    if (wd > 0)
                        scratch.foreign.push_back(wd);
                    continue;
                }
                bLeaf = bCountsLinks_ && st.links == 2 && !job.bListLeaves;
            }
            if (wd == 0)
                ++scratch.unwatched;
            const size_t cbName = strlen(lpName);
            scratch.entries.push_back(Scratch::Entry{wd, static_cast<uint32_t>(scratch.names.size()),
                                                     static_cast<uint16_t>(cbName), bLeaf, bMountBelow});
            scratch.names.insert(scratch.names.end(), lpName, lpName + cbName);
        }
    }
    scratch.bListed = true;
}

void TreeWalker::Release(Job& job, DirRef* dir, std::vector<int>& toClose)
{
    while (dir != nullptr && --dir->refs == 0)
    {
        if (dir->fd >= 0)
        {
            toClose.push_back(dir->fd);
            job.openFds.fetch_sub(1, std::memory_order_relaxed);
        }
        DirRef* parent = dir->parent;
        delete dir;
        dir = parent;
    }
}

void TreeWalker::Record(Job& job, DirRef* dir, Scratch& scratch, Method method)
{
    if (scratch.bNoSpace && !job.bNoSpace.load(std::memory_order_relaxed))
    {
        job.bNoSpace.store(true, std::memory_order_relaxed);
        job.countUntilMs = NowMs() + kCountingMs;
        if (job.err == 0)
            job.err = ENOSPC;
    }
    job.unwatched += scratch.unwatched;
    if (job.findings != nullptr)
    {
        job.findings->bSawFile |= scratch.bSawFile;
        job.findings->bSawDirectory |= scratch.bSawDirectory;
    }
    const WatchKey parentWd = dir->parent != nullptr ? dir->parent->wd : 0;
    bool bDuplicate = false;
    if (scratch.wdSelf > 0 && scratch.wdSelf != dir->wd)
    {
        // Its name led to another directory than the one watched under it:
        // this one is listed, the other waits for its events.
        DirNode* node = table_.Find(scratch.wdSelf);
        if (node != nullptr && (node->stamp == job.stamp || (node->flags & kRoot)))
        {
            bDuplicate = true;
        }
        else
        {
            const char* lpName = dir->name.c_str();
            if (node == nullptr)
                node = &table_.Insert(scratch.wdSelf, parentWd, lpName, dir->name.size());
            else
                table_.Rename(*node, parentWd, lpName, dir->name.size());
            node->stamp = job.stamp;
            node->flags |= kUnlisted;
        }
        dir->wd = scratch.wdSelf;
    }

    bool bPushed = false;
    if (scratch.bListed && !bDuplicate)
    {
        if (DirNode* self = table_.Find(dir->wd))
            self->flags &= static_cast<uint8_t>(~kUnlisted);
        for (const Scratch::Entry& entry : scratch.entries)
        {
            const char* lpName = scratch.names.data() + entry.nameOffset;
            if (entry.wd > 0)
            {
                DirNode* node = table_.Find(entry.wd);
                if (node != nullptr && node->stamp == job.stamp && !(node->flags & kRoot) &&
                    (node->Parent() != dir->wd || !table_.HasName(*node, lpName, entry.nameLength)))
                {
                    // Met already in this walk, elsewhere: it moved while the
                    // walk ran, one way or the other. Where it is now wins;
                    // the move's IN_MOVE_SELF finds it there. If it moved
                    // before it could be listed, it is listed here.
                    const std::string name(lpName, entry.nameLength);
                    const WatchKey wdHere = WatchChild(KeyInstance(entry.wd), *dir, name.c_str(), method, scratch.path);
                    if (wdHere < 0 && IsFatal(static_cast<int>(-wdHere)))
                        throw std::system_error(static_cast<int>(-wdHere), std::generic_category());
                    if (wdHere != entry.wd)
                        continue;
                    table_.Rename(*node, dir->wd, lpName, entry.nameLength);
                    if (!(node->flags & kUnlisted))
                        continue;
                }
                else if (node != nullptr && (node->stamp == job.stamp || (node->flags & kRoot)))
                {
                    // Met already in this walk (or the root): each directory once.
                    continue;
                }
                else
                {
                    if (node == nullptr)
                        node = &table_.Insert(entry.wd, dir->wd, lpName, entry.nameLength);
                    else
                        table_.Rename(*node, dir->wd, lpName, entry.nameLength);
                    node->stamp = job.stamp;
                    node->flags |= kUnlisted;
                    ++job.watched;
                }
            }
            if (entry.bLeaf)
                continue;
            bPushed = true;
            WalkItem item;
            item.parent = dir;
            ++dir->refs;
            item.name.assign(lpName, entry.nameLength);
            item.wd = entry.wd;
            item.bMountBelow = entry.bMountBelow;
            job.queue.push_back(std::move(item));
        }
    }
    if (bPushed && dir->fd >= 0 && dir->depth % kAnchorLevels != 0 &&
        job.openFds.load(std::memory_order_relaxed) > job.fdBudget)
    {
        // Too many open: its subdirectories open through an anchor. Nobody
        // else can take them before the lock is let go, so its descriptor
        // can go now.
        scratch.toClose.push_back(dir->fd);
        dir->fd = -1;
        job.openFds.fetch_sub(1, std::memory_order_relaxed);
    }
    for (const WatchKey wd : scratch.foreign)
        if (table_.Find(wd) == nullptr)
            RemoveWatch(wd);
    for (const std::string& name : scratch.denied)
        denied_.Add(dir->wd, name.c_str(), name.size());
    if (bPushed && job.waiting > 0)
        job.work.notify_all();
}

void TreeWalker::Work(Job& job, Method method)
{
    Scratch scratch;
    std::unique_lock<std::mutex> guard(job.lock);
    try
    {
        scratch.listing.resize(kListingBytes);
    }
    catch (const std::bad_alloc&)
    {
        if (job.err == 0 || job.err == ENOSPC)
            job.err = ENOMEM;
        job.bDone = true;
    }
    for (;;)
    {
        while (job.queue.empty() && !job.bDone)
        {
            if (job.busy == 0)
            {
                job.bDone = true;
                break;
            }
            ++job.waiting;
            job.work.wait(guard);
            --job.waiting;
        }
        if (job.bDone)
        {
            job.work.notify_all();
            job.coordinator.notify_all();
            break;
        }
        if (job.handOverAfter != 0 && job.watched >= job.handOverAfter && job.busy == 0)
            break;  // a big one: threads take over (RunHere)
        if (job.bNoSpace.load(std::memory_order_relaxed) && NowMs() > job.countUntilMs)
        {
            // Counted for long enough: "at least" is what the count says.
            for (WalkItem& item : job.queue)
                Release(job, item.parent, scratch.toClose);
            job.queue.clear();
            continue;
        }
        WalkItem item = std::move(job.queue.back());
        job.queue.pop_back();
        ++job.busy;
        if (job.queue.size() >= 2 && job.running + job.wanted < job.maxThreads)
        {
            ++job.wanted;
            job.coordinator.notify_all();
        }
        guard.unlock();
        for (const int fd : scratch.toClose)
            close(fd);
        scratch.toClose.clear();
        int err = 0;
        try
        {
            Visit(job, item, scratch, method);
        }
        catch (const std::system_error& failure)
        {
            err = failure.code().value();
        }
        catch (const std::bad_alloc&)
        {
            err = ENOMEM;
        }
        guard.lock();
        --job.busy;
        if (err == 0 && scratch.bDenied)
        {
            // Watched, but it may not be entered: what lies below it waits
            // for a change of its mode.
            const DirRef* parent = item.self != nullptr ? item.self->parent : item.parent;
            const std::string& name = item.self != nullptr ? item.self->name : item.name;
            if (parent != nullptr && parent->wd > 0)
            {
                try
                {
                    denied_.Add(parent->wd, name.c_str(), name.size());
                }
                catch (const std::bad_alloc&)
                {
                    err = ENOMEM;
                }
            }
        }
        if (err == 0 && item.self != nullptr)
        {
            try
            {
                Record(job, item.self, scratch, method);
            }
            catch (const std::system_error& failure)
            {
                err = failure.code().value();
            }
            catch (const std::bad_alloc&)
            {
                err = ENOMEM;
            }
        }
        if (item.parent != nullptr)
            Release(job, item.parent, scratch.toClose);
        if (item.self != nullptr)
            Release(job, item.self, scratch.toClose);
        if (err != 0)
        {
            // Whatever was counted, this ends the walk.
            if (job.err == 0 || job.err == ENOSPC)
                job.err = err;
            for (WalkItem& pending : job.queue)
                Release(job, pending.parent, scratch.toClose);
            job.queue.clear();
            job.bDone = true;
        }
    }
    guard.unlock();
    for (const int fd : scratch.toClose)
        close(fd);
}

TreeWalker::Method TreeWalker::SharedDirectoryMethod()
{
    // Without a working directory of its own: through /proc where it is
    // there, else by paths.
    return gbProcFd.load(std::memory_order_relaxed) ? Method::kProcFd : Method::kPath;
}

void TreeWalker::RunHere(Job& job)
{
    // Most walks after an event are small; one that turns out big (a large
    // tree moved in) is handed over to threads.
    job.handOverAfter = kHandOverAfter;
    Work(job, SharedDirectoryMethod());
    job.handOverAfter = 0;
    std::unique_lock<std::mutex> guard(job.lock);
    if (job.bDone || job.queue.empty())
        return;
    guard.unlock();
    Run(job);
}

int TreeWalker::Run(Job& job)
{
    const int64_t startMs = NowMs();
    ProgressLine progress(startMs);
    std::vector<std::thread> pool;
    auto worker = [this, &job] {
        // A working directory of its own, so that watches go by name.
        Method method = Method::kWorkingDirectory;
        if (unshare(CLONE_FS) != 0)
            method = SharedDirectoryMethod();
        Work(job, method);
    };
    std::unique_lock<std::mutex> guard(job.lock);
    job.maxThreads = std::max(WalkThreads(bOnDisk_, instances_), 1u);
    job.wanted = 1;
    while (!job.bDone)
    {
        if (job.wanted > 0 && job.running < job.maxThreads)
        {
            --job.wanted;
            guard.unlock();
            bool bStarted = true;
            try
            {
                pool.emplace_back(worker);
            }
            catch (const std::system_error&)
            {
                bStarted = false;
            }
            guard.lock();
            if (bStarted)
            {
                ++job.running;
            }
            else
            {
                job.maxThreads = job.running;
                job.wanted = 0;
                if (job.running == 0)
                {
                    // No thread to be had: this one walks, the slower way.
                    guard.unlock();
                    Work(job, SharedDirectoryMethod());
                    guard.lock();
                }
            }
            continue;
        }
        job.wanted = 0;
        progress.Update(job.watched);
        const int64_t due = progress.DueMs();
        if (due == INT64_MAX)
            job.coordinator.wait(guard);
        else
            job.coordinator.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(due - NowMs(), 1)));
    }
    guard.unlock();
    for (std::thread& thread : pool)
        thread.join();
    progress.Erase();
    return Finish(job);
}

int TreeWalker::Finish(Job& job)
{
    if (job.err == ENOSPC)
        neededWatches_ = table_.Count() + job.unwatched;
    return job.err;
}

}  // namespace compat
