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
};
WalkSettings& TheWalkSettings();

// The threads a walk of a whole tree uses at most on this machine, on a
// filesystem on a disk or in memory.
unsigned WalkThreads(bool bOnDisk);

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
// (wd 0: the walk only counts what the tree needs), watched already.
struct WalkStart {
    int fd = -1;      // the walk closes it
    int wd = 0;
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
class TreeWalker {
public:
    TreeWalker(int inotifyFd, uint32_t watchMask, DirTable& table, DeniedDirectories& denied);
    TreeWalker(const TreeWalker&) = delete;
    TreeWalker& operator=(const TreeWalker&) = delete;

    // The root: its canonical path where it resolves, else path as given.
    void SetRoot(const std::string& path);
    const std::string& RootPath() const { return rootPath_; }
    // Reads what a walk needs to know of the root's filesystem (open as
    // rootFd): the mounts below it, its device and mount, its link counts.
    // 0, or the errno that ends the whole watch.
    int LoadRoot(int rootFd);
    // The watch of the directory open as fd, at rel below the root: the
    // watch descriptor, or -errno.
    int AddWatch(int fd, const std::string& rel);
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
    int WatchChild(const DirRef& dir, const char* lpName, Method method, std::string& path);
    int WatchSelf(const DirRef& dir, Method method);
    void Record(Job& job, DirRef* dir, Scratch& scratch, Method method);
    void Release(Job& job, DirRef* dir, std::vector<int>& toClose);
    DirRef* StartRef(int fd, int wd, const std::string& rel);
    int Finish(Job& job);

    int inotifyFd_;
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
