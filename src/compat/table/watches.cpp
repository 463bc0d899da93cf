// Provides TreeWatches (watches.h): the instance of a directory's
// watch, the ways of adding and removing one, the /proc probe, and
// OpenDirectoryAt.
#include "compat/table/watches.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "compat/system/sys.h"

namespace compat {

namespace {

// Adds and removes the inotify watches of a tree, spread over one or more instances. A directory's
// inode number picks a place, slots_ maps that place to an open instance, and each add ends in
// Added, which packs instance and descriptor into one key. SetRoot and Settle come before the
// adds, since paths start at rootPath_ and places are counted by instances_. This flag, shared by
// all trees in the process, steers adds through /proc or by path.
std::atomic<bool> gProcFd{true};

}  // namespace

bool HaveProcFd()
{
    return gProcFd.load(std::memory_order_relaxed);
}

bool ProbeProcFd()
{
    const bool have = access("/proc/self/fd", X_OK) == 0;
    gProcFd.store(have, std::memory_order_relaxed);
    return have;
}

WatchMethod SharedDirectoryMethod()
{
    // Without a working directory of its own: through /proc where it is
    // there, else by paths.
    return HaveProcFd() ? WatchMethod::kProcFd : WatchMethod::kPath;
}

// O_NOFOLLOW concerns only the last component of rel; symlinks earlier in it are still followed.
// The caller owns the descriptor returned.
int OpenDirectoryAt(int baseFd, const char* rel, bool follow)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    for (;;)
    {
        const int fd = openat(baseFd, rel, flags);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// The count is clamped to 1..kMostInstances, so 0 becomes 1 and 40 becomes 32. Places past it hold
// -1, the same mark Retire leaves.
TreeWatches::TreeWatches(const int* inotifyFds, unsigned count, uint32_t watchMask)
    : available_(std::min(std::max(count, 1u), kMostInstances)), watchMask_(watchMask)
{
    for (unsigned k = 0; k < kMostInstances; ++k)
        fds_[k] = k < available_ ? inotifyFds[k] : -1;
}

void TreeWatches::SetRoot(const std::string& path)
{
    // realpath allocates its result with malloc, hence the free below.
    char* real = realpath(path.c_str(), nullptr);
    if (real != nullptr)
    {
        rootPath_ = real;
        free(real);
    }
    else
    {
        rootPath_ = path;
    }
}

std::string TreeWatches::FullPath(const std::string& rel) const
{
    std::string full = rootPath_;
    if (!rel.empty())
    {
        // A root of "/" already ends in the separator: "etc" gives "/etc", not "//etc".
        if (full != "/")
            full.push_back('/');
        full += rel;
    }
    return full;
}

uint32_t TreeWatches::AddMask() const
{
    return watchMask_ | IN_MASK_ADD;
}

// Must directly follow the inotify call, as it reads errno. Instance 2 with descriptor 5 gives the
// key 2 * 2^32 + 5; a failure gives key 0.
int TreeWatches::Added(unsigned instance, int wd, WatchKey& key) const
{
    if (wd < 0)
    {
        key = 0;
        return errno;
    }
    key = MakeKey(instance, wd);
    return 0;
}

void TreeWatches::Settle(bool maySpread)
{
    instances_ = maySpread ? available_ : 1;
    open_ = instances_;
    for (unsigned k = 0; k < kMostInstances; ++k)
        slots_[k] = static_cast<uint8_t>(k < instances_ ? k : 0);
}

// Rebuilds every place after closing one. With four instances, retiring 1 gives places 0, 2, 2, 3;
// retiring 3 next gives 0, 2, 2, 0, the search wrapping round. It ends because the last open
// instance is refused above.
void TreeWatches::Retire(unsigned instance)
{
    if (instance >= instances_ || fds_[instance] < 0 || open_ <= 1)
        return;
    fds_[instance] = -1;
    --open_;
    for (unsigned k = 0; k < instances_; ++k)
    {
        unsigned to = k;
        while (fds_[to] < 0)
            to = (to + 1) % instances_;
        slots_[k] = static_cast<uint8_t>(to);
    }
}

unsigned TreeWatches::Place(uint64_t ino) const
{
    // The remainder is by instances_, not open_, so a retirement moves only the directories whose
    // place pointed at the retired instance.
    if (instances_ <= 1)
        return 0;
    // Inode numbers often come in runs: a multiplicative hash spreads them.
    return slots_[((ino * 0x9E3779B97F4A7C15ull) >> 32) % instances_];
}

unsigned TreeWatches::PlaceFd(int fd) const
{
    struct stat st;
    if (instances_ <= 1 || fstat(fd, &st) != 0)
        return 0;
    return Place(st.st_ino);
}

int TreeWatches::Add(int fd, const std::string& rel, WatchKey& key) const
{
    return AddIn(PlaceFd(fd), fd, rel, key);
}

int TreeWatches::AddIn(unsigned instance, int fd, const std::string& rel, WatchKey& key) const
{
    const int inotifyFd = fds_[instance];
    if (HaveProcFd())
    {
        // Through the descriptor: no path to resolve again, whatever its
        // length.
        const int wd = inotify_add_watch(inotifyFd, FdPath(fd).c_str(), AddMask());
        // ENOENT may mean that /proc is gone or that the directory is. Only when the new probe
        // finds no /proc does the add go on by path; the probe also clears the flag for later
        // adds.
        if (wd >= 0 || errno != ENOENT || ProbeProcFd())
            return Added(instance, wd, key);
    }
    const std::string full = FullPath(rel);
    // IN_DONT_FOLLOW belongs here alone: the /proc name above is itself a link that must be
    // followed.
    return Added(instance, inotify_add_watch(inotifyFd, full.c_str(), AddMask() | IN_DONT_FOLLOW), key);
}

int TreeWatches::AddChild(unsigned instance, WatchMethod method, int dirFd, const std::string& dirRel,
                          const char* name, std::string& path, WatchKey& key) const
{
    // IN_DONT_FOLLOW covers just the final name, so the descriptor's link in the /proc form is
    // still followed.
    const uint32_t mask = AddMask() | IN_DONT_FOLLOW;
    const int inotifyFd = fds_[instance];
    int wd;
    if (method == WatchMethod::kWorkingDirectory)
    {
        // The working directory of this thread is the directory.
        wd = inotify_add_watch(inotifyFd, name, mask);
    }
    else if (method == WatchMethod::kProcFd)
    {
        path = FdPath(dirFd).c_str();
        path.push_back('/');
        path += name;
        wd = inotify_add_watch(inotifyFd, path.c_str(), mask);
    }
    else
    {
        path = rootPath_;
        if (path != "/")
            path.push_back('/');
        if (!dirRel.empty())
            path += dirRel + "/";
        path += name;
        wd = inotify_add_watch(inotifyFd, path.c_str(), mask);
    }
    return Added(instance, wd, key);
}

int TreeWatches::AddSelf(unsigned instance, WatchMethod method, int fd, const std::string& rel,
                         WatchKey& key) const
{
    if (method == WatchMethod::kWorkingDirectory)
        return Added(instance, inotify_add_watch(fds_[instance], ".", AddMask()), key);
    return AddIn(instance, fd, rel, key);
}

void TreeWatches::Remove(WatchKey key) const
{
    // Key 0 and keys of unwatched directories (instance 32, never below instances_) stop here,
    // before fds_ is indexed; so do those of a retired instance.
    if (key > 0 && KeyInstance(key) < instances_ && fds_[KeyInstance(key)] >= 0)
        inotify_rm_watch(fds_[KeyInstance(key)], KeyWd(key));
}

}  // namespace compat
