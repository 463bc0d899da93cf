// The walk that gives each directory of a tree its inotify watch: the
// threads, the ways of adding a watch, the progress line, and the settings.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_TREE_WALK_H
#define DIRWATCH_COMPAT_TREE_WALK_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compat/mounts.h"
#include "compat/tree_table.h"

namespace compat {

// What a walk of a freshly created directory found inside it: entries made
// before its watch existed, which count as changes of their own. bWantFiles
// (given) asks for files too, which means listing every directory, leaves
// included.
struct WalkFindings {
    bool bWantFiles = false;
    bool bSawFile = false;
    bool bSawDirectory = false;
};

// Settings of the walks for the tests; the layer never changes them.
struct WalkSettings {
    // Threads a walk of a whole tree may use; 0: as many as pay here.
    unsigned threads = 0;
    // How long a walk runs before the progress line shows, and whether it
    // may show at all (standard error must also be a terminal).
    unsigned progressDelayMs = 500;
    bool bProgress = true;
    // Whether a link count of 2 may tell a directory without subdirectories
    // on the filesystems that count them so.
    bool bTrustLinkCounts = true;
    // inotify instances a tree may spread its watches over; 0: as many as
    // pay here (TreeInstances).
    unsigned instances = 0;
};
WalkSettings& TheWalkSettings();

// The threads a walk of a whole tree uses at most on this machine, on a
// filesystem on a disk or in memory, with its watches on `instances`
// inotify instances.
unsigned WalkThreads(bool bOnDisk, unsigned instances = 1);

// The inotify instances a tree may spread its watches over on this machine,
// at most kMostInstances. The kernel adds the watches of one instance one at
// a time: past 4 threads, more threads on one instance only wait for each
// other, while each on an instance of its own goes about 3 times faster
// (bench/README.md, walkbench --spread). On 2 processors one instance does
// as well as several, and stays.
unsigned TreeInstances();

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
// memory, descriptors or watches left).
inline bool IsFatal(int err)
{
    return !IsGone(err) && !IsDenied(err);
}

// Opens the directory lpRel relative to baseFd, through a symlink at its end
// only if bFollow; -1 and errno on failure.
int OpenDirectoryAt(int baseFd, const char* lpRel, bool bFollow);

// Where a walk starts: a directory open and, unless the watches ran out
// (key 0: the walk only counts what the tree needs), watched already.
struct WalkStart {
    int fd = -1;      // the walk closes it
    WatchKey wd = 0;
    std::string rel;  // relative to the root
    uint32_t stamp = 0;  // TreeWalker::NextStamp: the records it visits get it
    // A new directory: what it holds was made before its watch.
    WalkFindings* findings = nullptr;
    bool bListLeaves = false;
    size_t fdBudget = 64;  // descriptors it keeps open before it works through anchors
};

// The walks of one tree. A walk of the whole tree runs on worker threads,
// each with a working directory of its own: a directory's subdirectories
// get their watches by name relative to it, the cheapest lookup there is.
// On a filesystem whose link counts count subdirectories, a directory with
// a link count of 2 has none and is not even opened. What a walk meets goes
// into the table; directories it cannot read, into the denied ones.
//
// The watches may spread over several inotify instances, so that threads
// do not wait for each other's: each directory has its watch in the
// instance its inode number picks (Place), whoever adds it, so that adding
// it again anywhere, whether a walk meets it twice or it moved, finds its
// one watch as with a single instance. That takes inode numbers that the
// listing (d_ino) and the directory itself (st_ino) give alike, checked on
// every entry: the walk spreads only on the filesystems that count
// subdirectories in link counts, which stat every entry anyway.
class TreeWalker {
public:
    // The instances it may use (at least one, at most kMostInstances).
    TreeWalker(const int* lpInotifyFds, unsigned count, uint32_t watchMask, DirTable& table,
               DeniedDirectories& denied);
    TreeWalker(const TreeWalker&) = delete;
    TreeWalker& operator=(const TreeWalker&) = delete;

    // The root: its canonical path where it resolves, else path as given.
    void SetRoot(const std::string& path);
    const std::string& RootPath() const { return rootPath_; }
    // Reads what a walk needs to know of the root's filesystem (open as
    // rootFd): the mounts below it, its device and mount, its link counts.
    // 0, or the errno that ends the whole watch.
    int LoadRoot(int rootFd);
    // Settles how many of its instances the tree uses, for good: all where
    // its filesystem allows (see above), else one. Once, after LoadRoot.
    void SettleInstances();
    unsigned Instances() const { return instances_; }
    int InstanceFd(unsigned instance) const { return fds_[instance]; }
    // The watch of the directory open as fd, at rel below the root, in the
    // instance its inode picks: its key, or -errno.
    WatchKey AddWatch(int fd, const std::string& rel);
    // The same in the instance given: a check that a path still leads to
    // the directory of a watch there.
    WatchKey AddWatchIn(unsigned instance, int fd, const std::string& rel);
    void RemoveWatch(WatchKey key) const;
    bool IsMountPoint(const std::string& rel) const { return mounts_.IsMountPoint(rel); }
    // Whether the directory open as fd lies on another filesystem than the
    // root, as far as can be told without the mount table (with it, a mount
    // point below the root is known by its path). err: 0, or the errno of
    // a failure to tell.
    bool IsOtherFilesystem(int fd, int& err) const;

    // A walk's stamp, new for each walk.
    uint32_t NextStamp() { return ++stamp_; }
    // The descriptors a walk of the whole tree may keep open.
    static size_t FdBudget();
    // Walks from start: on threads, or first in the calling thread
    // (bInCaller: most walks after an event are small). 0, or the errno
    // that ends the whole watch.
    int Walk(const WalkStart& start, bool bInCaller);
    // After a walk failed for want of inotify watches (ENOSPC): how many
    // directories the tree has at least, each of which needs one.
    size_t NeededWatches() const { return neededWatches_; }
    // The bytes the walker keeps between walks.
    size_t MemoryBytes() const;

private:
    // The mask of every watch added: the same for all, and added to what a
    // directory's watch has (IN_MASK_ADD) rather than put in its place. The
    // kernel puts a mask in place by clearing the old one first, and an event
    // of that directory that comes in that moment is lost; a directory
    // already watched has its watch added again whenever its path is
    // checked.
    uint32_t AddMask() const;

    struct DirRef;
    struct WalkItem;
    struct Job;
    struct Scratch;
    enum class Method { kWorkingDirectory, kProcFd, kPath };
    // The method of a thread that shares the process's working directory.
    static Method SharedDirectoryMethod();

    // Run spreads a walk over worker threads and shows its progress;
    // RunHere walks in the calling thread and hands a big one over to Run.
    int Run(Job& job);
    void RunHere(Job& job);
    void Work(Job& job, Method method);
    void Visit(Job& job, WalkItem& item, Scratch& scratch, Method method);
    int OpenChild(Job& job, const DirRef& parent, const std::string& name);
    WatchKey WatchChild(unsigned instance, const DirRef& dir, const char* lpName, Method method, std::string& path);
    WatchKey WatchSelf(unsigned instance, const DirRef& dir, Method method);
    void Record(Job& job, DirRef* dir, Scratch& scratch, Method method);
    void Release(Job& job, DirRef* dir, std::vector<int>& toClose);
    DirRef* StartRef(int fd, WatchKey wd, const std::string& rel);
    int Finish(Job& job);
    // The instance of the directory with this inode number, or open as fd.
    unsigned Place(uint64_t ino) const;
    unsigned PlaceFd(int fd) const;

    int fds_[kMostInstances];
    unsigned available_;      // instances it was given
    unsigned instances_ = 1;  // those it uses
    bool bSpreads_ = false;   // the filesystem allows more than one
    uint32_t watchMask_;
    DirTable& table_;
    DeniedDirectories& denied_;
    std::string rootPath_;  // canonical where it could be resolved
    MountsBelow mounts_;
    bool haveMountTable_ = false;
    uint64_t rootDevice_ = 0;    // for the check without /proc
    uint64_t rootMountId_ = 0;   // 0 where statx does not give it
    bool bCountsLinks_ = false;  // a link count of 2: no subdirectory
    bool bOnDisk_ = true;        // not a filesystem in memory
    uint32_t stamp_ = 0;
    size_t neededWatches_ = 0;
};

}  // namespace compat

#endif
