// The watches of a tree: its inotify instances, which instance holds a
// directory's watch (Place), the mask, the ways of adding a watch (the
// working directory, /proc/self/fd, the path) and of removing one, the
// /proc probe, and what a failure to open or watch a directory means.
// DirTree (tree/dir_tree.h) and its walks (walk/walker.h) both add through it.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_TABLE_WATCHES_H
#define DIRWATCH_COMPAT_TABLE_WATCHES_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "compat/table/dir_table.h"

namespace compat {

// A directory gone or replaced since it was met (removed, a file or a
// symlink in its place, its name leading elsewhere): skipping it loses
// nothing, the events of its parent tell what became of it.
inline bool IsGone(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ESTALE;
}

// A directory this user may not read: skipped, as the system's tools skip
// it, and entered if its mode changes to let the user in.
inline bool IsDenied(int err)
{
    return err == EACCES || err == EPERM;
}

// Every other failure ends the watch, with its code: a directory dropped
// for any other reason would leave its subtree unwatched and the tree
// silent there (a call that is missing or refused, a failing disk, no
// memory, descriptors or watches left). A walk makes one exception
// (IsRefused).
inline bool IsFatal(int err)
{
    return !IsGone(err) && !IsDenied(err);
}

// A directory that the kernel refuses to open or list for a reason of its
// own, not of this process: an I/O error, EINVAL (procfs, for a process
// that has ended), a filesystem that lists nothing. A walk skips it as one
// that may not be read, and watches the rest of the tree; only the root of
// a tree whose own listing fails ends the watch, nothing of the tree being
// there to watch. A shortage of this process (memory, descriptors, watches)
// is no such reason: it would leave directories unwatched at random, and
// ends the watch with its report.
inline bool IsRefused(int err)
{
    return err != ENOMEM && err != EMFILE && err != ENFILE && err != ENOSPC && err != EAGAIN && err != ENOBUFS &&
           err != EBADF && err != EFAULT && err != EINTR;
}

// Opens the directory rel relative to baseFd, through a symlink at its end
// only if follow; -1 and errno on failure.
int OpenDirectoryAt(int baseFd, const char* rel, bool follow);

// How a thread names a directory to inotify: by its name in the thread's
// own working directory, through /proc/self/fd, or by its path from the
// root.
enum class WatchMethod { kWorkingDirectory, kProcFd, kPath };

// Whether watches may go through /proc/self/fd, as last asked. ProbeProcFd
// asks again (at each walk of a whole tree, and when an attempt finds /proc
// gone).
bool HaveProcFd();
bool ProbeProcFd();
// The method of a thread that shares the process's working directory.
WatchMethod SharedDirectoryMethod();

// The watches of one tree, on one inotify instance or a few. Each directory
// has its watch in the instance its inode number picks (Place), whoever
// adds it, so that adding it again anywhere, whether a walk meets it twice
// or it moved, finds its one watch as with a single instance.
//
// Every Add returns 0 or the errno of the failure, and the watch's key.
class TreeWatches {
public:
    // The instances it may use (at least one, at most kMostInstances).
    TreeWatches(const int* inotifyFds, unsigned count, uint32_t watchMask);
    TreeWatches(const TreeWatches&) = delete;
    TreeWatches& operator=(const TreeWatches&) = delete;

    // The root: its canonical path where it resolves, else path as given.
    void SetRoot(const std::string& path);
    const std::string& RootPath() const { return rootPath_; }
    // The path of rel below the root.
    std::string FullPath(const std::string& rel) const;

    // Settles how many of its instances the tree uses: all where its
    // filesystem allows (maySpread), else one. Instances() numbers them
    // for good; of those, the ones given back (Retire) stay numbered, with
    // no descriptor (InstanceFd -1).
    void Settle(bool maySpread);
    unsigned Instances() const { return instances_; }
    int InstanceFd(unsigned instance) const { return fds_[instance]; }
    // Those not given back, and the descriptor of one of them.
    unsigned OpenInstances() const { return open_; }
    int AnyFd() const { return fds_[slots_[0]]; }
    // The instance given back, which holds no watch (its records are all
    // gone) and is never the last: the caller closes it. The directories
    // it would have held go to the next instance after it that is still
    // open.
    void Retire(unsigned instance);

    // The instance of the directory with this inode number, or open as fd:
    // the same for as long as the instances open stay the same.
    unsigned Place(uint64_t ino) const;
    unsigned PlaceFd(int fd) const;

    // The watch of the directory open as fd, at rel below the root, in the
    // instance its inode picks.
    int Add(int fd, const std::string& rel, WatchKey& key) const;
    // The same in the instance given: a check that a path still leads to
    // the directory of a watch there.
    int AddIn(unsigned instance, int fd, const std::string& rel, WatchKey& key) const;
    // The watch of name in the directory open as dirFd (at dirRel below
    // the root), never through a symlink, named to the kernel as method
    // says; path is the caller's buffer for the name.
    int AddChild(unsigned instance, WatchMethod method, int dirFd, const std::string& dirRel, const char* name,
                 std::string& path, WatchKey& key) const;
    // The watch of the directory open as fd (at rel), which is the thread's
    // working directory where method says so.
    int AddSelf(unsigned instance, WatchMethod method, int fd, const std::string& rel, WatchKey& key) const;
    void Remove(WatchKey key) const;

    // A key of the tree's own for a directory that gets no watch
    // (IsUnwatched): a new one each time, from any thread.
    WatchKey NewUnwatchedKey() const
    {
        return MakeKey(kUnwatchedInstance, nextUnwatched_.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    // The watches the tree may hold at most (its budget, system/limits.h);
    // past them its directories get none, and the poll covers them.
    size_t Budget() const { return budget_; }
    void SetBudget(size_t budget) { budget_ = budget; }

    size_t MemoryBytes() const { return rootPath_.capacity(); }

private:
    // The mask of every watch added: the same for all, and added to what a
    // directory's watch has (IN_MASK_ADD) rather than put in its place. The
    // kernel puts a mask in place by clearing the old one first, and an event
    // of that directory that comes in that moment is lost; a directory
    // already watched has its watch added again whenever its path is
    // checked.
    uint32_t AddMask() const;
    int Added(unsigned instance, int wd, WatchKey& key) const;

    int fds_[kMostInstances];
    unsigned available_;      // instances it was given
    unsigned instances_ = 1;  // those it uses
    unsigned open_ = 1;       // of them, those not given back
    // The instance of each place an inode can pick: its own while it is
    // open, else the next open one after it.
    uint8_t slots_[kMostInstances] = {};
    uint32_t watchMask_;
    std::string rootPath_;  // canonical where it could be resolved
    mutable std::atomic<int> nextUnwatched_{0};
    size_t budget_ = SIZE_MAX;
};

}  // namespace compat

#endif
