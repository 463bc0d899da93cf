// The walk that gives each directory of a tree its inotify watch
// (TreeWalker): what is known of the root, and a walk from a start. Its
// rooms: the pool of threads (pool.cpp), a visit of one directory
// (visit.cpp), the placement of what a visit found in the table
// (placement.cpp), the progress line (progress.h); the watches it
// adds (table/watches.h), and its policy (policy.h).
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WALK_WALKER_H
#define DIRWATCH_COMPAT_WALK_WALKER_H

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "compat/system/filesystems.h"
#include "compat/system/mounts.h"
#include "compat/system/unique_fd.h"
#include "compat/table/dir_table.h"
#include "compat/table/watches.h"
#include "compat/walk/policy.h"

namespace compat {

// What a walk of a freshly created directory found inside it: entries made
// before its watch existed, which count as changes of their own. wantFiles
// (given) asks for files too, which means listing every directory, leaves
// included.
struct WalkFindings {
    bool wantFiles = false;
    bool sawFile = false;
    bool sawDirectory = false;
};

// Where a walk starts: a directory open and, unless the watches ran out
// (key 0: the walk only counts what the tree needs), watched already.
struct WalkStart {
    UniqueFd fd;      // the walk takes it
    WatchKey wd = 0;
    std::string rel;  // relative to the root
    uint32_t stamp = 0;  // TreeWalker::NextStamp: the records it visits get it
    // A new directory: what it holds was made before its watch.
    WalkFindings* findings = nullptr;
    bool listLeaves = false;
    // Descriptors it keeps open before it works through anchors; 0: as
    // many as the policy gives (WalkFdBudget).
    size_t fdBudget = 0;
};

// A directory as the kernel tells it apart: its device and inode number.
struct DirIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// The walks of one tree. A walk of the whole tree runs on worker threads,
// each with a working directory of its own: a directory's subdirectories
// get their watches by name relative to it, the cheapest lookup there is.
// On a filesystem whose link counts count subdirectories, a directory with
// a link count of 2 has none and is not even opened. What a walk meets goes
// into the table; directories it cannot read, into the denied ones.
//
// Over several inotify instances each watch goes in the instance its inode
// picks (TreeWatches::Place), and the walk checks on every entry that the
// listing's inode number (d_ino) and the directory's own (st_ino) agree:
// the filesystem table (system/filesystems.h) says where a tree may spread.
class TreeWalker {
public:
    TreeWalker(TreeWatches& watches, DirTable& table, DeniedDirectories& denied);
    TreeWalker(const TreeWalker&) = delete;
    TreeWalker& operator=(const TreeWalker&) = delete;

    // Reads what a walk needs to know of the root's filesystem (open as
    // rootFd): the mounts below it, its device and mount, its kind. 0, or
    // the errno that ends the whole watch.
    int LoadRoot(int rootFd);
    // Whether the root's filesystem lets the watches spread over instances.
    bool MaySpread() const { return filesystem_->maySpread; }
    bool IsMountPoint(const std::string& rel) const { return mounts_.IsMountPoint(rel); }
    // Whether the directory open as fd lies on another filesystem than the
    // root, as far as can be told without the mount table (with it, a mount
    // point below the root is known by its path). err: 0, or the errno of
    // a failure to tell.
    bool IsOtherFilesystem(int fd, int& err) const;

    // A walk's stamp, new for each walk.
    uint32_t NextStamp() { return ++stamp_; }
    // Walks from start: on threads, or first in the calling thread
    // (inCaller: most walks after an event are small). 0, or the errno
    // that ends the whole watch.
    int Walk(WalkStart start, bool inCaller);
    // The directories with no watch that a walk keeps so, by their
    // parent's key and name: a walk of the whole tree again meets them
    // under their keys, and gives its watches to the directories that had
    // them and to new ones, not to these (nullptr: none kept). Read by
    // every thread of the walk, changed by none while it runs.
    using UnwatchedByName = std::unordered_map<std::string, WatchKey>;
    static std::string NameKey(WatchKey parent, const char* name, size_t nameLength)
    {
        std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
        key.append(name, nameLength);
        return key;
    }
    void KeepUnwatched(const UnwatchedByName* kept) { keepUnwatched_ = kept; }
    // Whether the kernel refused a watch to a walk since the last
    // TakeRefused; it is forgotten.
    bool TakeRefused()
    {
        const bool refused = refused_;
        refused_ = false;
        return refused;
    }
    // The bytes the walker keeps between walks.
    size_t MemoryBytes() const { return mounts_.MemoryBytes() + subvolumes_.capacity() * sizeof(WatchKey); }
    // The watches of the subvolume roots its walks met (FilesystemKind::
    // subvolumes), but the tree's root; one forgotten when its record goes.
    const std::vector<WatchKey>& Subvolumes() const { return subvolumes_; }
    void ForgetSubvolume(WatchKey wd)
    {
        subvolumes_.erase(std::remove(subvolumes_.begin(), subvolumes_.end(), wd), subvolumes_.end());
    }

private:
    struct DirRef;
    struct WalkItem;
    struct Subdirectory;
    struct RunningWalk;
    struct VisitFindings;
    struct WorkerBuffers;

    // The pool (pool.cpp). Run spreads a walk over worker threads and
    // shows its progress; RunHere walks in the calling thread and hands a
    // big one over to Run; Work is one thread's loop, in a helper thread
    // (helper) or in the calling one. A helper that meets a shortage
    // (IsShortage) gives its directory back and ends: the walk goes on
    // with fewer threads, then in the calling thread, where a shortage
    // ends it.
    int Run(RunningWalk& walk);
    void RunHere(RunningWalk& walk);
    void Work(RunningWalk& walk, WatchMethod method, bool helper);
    static void* HelperThread(void* heapArgs);
    bool StartHelper(RunningWalk& walk, std::vector<pthread_t>& pool);
    bool TakeItem(RunningWalk& walk, std::unique_lock<std::mutex>& guard, WalkItem& item);
    int AfterVisit(RunningWalk& walk, WalkItem& item, VisitFindings& found, WorkerBuffers& buffers, WatchMethod method);
    void EndEarly(RunningWalk& walk, int err, std::vector<UniqueFd>& toClose);
    void GiveUpHelper(RunningWalk& walk);
    void Release(RunningWalk& walk, DirRef* dir, std::vector<UniqueFd>& toClose);
    void ReleaseItem(RunningWalk& walk, WalkItem& item, std::vector<UniqueFd>& toClose);
    DirRef* StartRef(UniqueFd& fd, WatchKey wd, const std::string& rel);
    int Finish(RunningWalk& walk);

    // A visit (visit.cpp), in the worker's thread without the walk's
    // lock: its steps, in order.
    void Visit(RunningWalk& walk, WalkItem& item, VisitFindings& found, WorkerBuffers& buffers, WatchMethod method);
    DirRef* Open(RunningWalk& walk, WalkItem& item, VisitFindings& found);
    UniqueFd OpenChild(RunningWalk& walk, const DirRef& parent, const std::string& name);
    bool EnterWorkingDirectory(const RunningWalk& walk, const DirRef& dir, VisitFindings& found,
                               WatchMethod method);
    static bool EndsWatch(const RunningWalk& walk, uint32_t depth, int err);
    bool ConfirmWatch(const WalkItem& item, const DirRef& dir, VisitFindings& found, WatchMethod method,
                      bool& countOnly);
    void List(RunningWalk& walk, const DirRef& dir, VisitFindings& found, WorkerBuffers& buffers, WatchMethod method,
              bool& countOnly);
    void MeetAll(RunningWalk& walk, const DirRef& dir, VisitFindings& found, WorkerBuffers& buffers, WatchMethod method,
                 bool& countOnly);
    bool MeetSubdirectory(RunningWalk& walk, const DirRef& dir, const Subdirectory& met, VisitFindings& found,
                          WorkerBuffers& buffers, WatchMethod method, bool& countOnly, bool mustWait);
    bool StatAfterWatch(const DirRef& dir, WatchMethod method, const char* name, unsigned instance,
                        WatchKey wd, VisitFindings& found, uint64_t& links, int64_t settledBeforeNs,
                        DirIdentity& identity) const;
    int64_t SettledBeforeNs() const;

    // The placement of a visit's findings in the table (placement.cpp),
    // under the walk's lock.
    void Commit(RunningWalk& walk, DirRef& dir, VisitFindings& found, WorkerBuffers& buffers, WatchMethod method);
    bool CommitSelf(RunningWalk& walk, DirRef& dir, const VisitFindings& found);
    // The subdirectories of a listed directory into the table and the
    // queue, but leaves; whether any was queued.
    bool QueueSubdirectories(RunningWalk& walk, DirRef& dir, const VisitFindings& found, WorkerBuffers& buffers,
                             WatchMethod method);
    bool CommitEntry(RunningWalk& walk, DirRef& dir, const char* name, uint16_t nameLength, WatchKey wd,
                    WorkerBuffers& buffers, WatchMethod method);
    bool CommitMovedEntry(DirRef& dir, DirNode& node, const char* name, uint16_t nameLength,
                          WatchKey wd, WorkerBuffers& buffers, WatchMethod method);

    TreeWatches& watches_;
    DirTable& table_;
    DeniedDirectories& denied_;
    MountsBelow mounts_;
    bool haveMountTable_ = false;
    uint64_t rootDevice_ = 0;    // for the check without /proc
    uint64_t rootMountId_ = 0;   // 0 where statx does not give it
    const FilesystemKind* filesystem_;  // the root's
    bool countsLinks_ = false;  // a link count of 2: no subdirectory
    uint32_t stamp_ = 0;
    bool refused_ = false;
    const UnwatchedByName* keepUnwatched_ = nullptr;
    std::vector<WatchKey> subvolumes_;  // under a walk's lock while it runs
};

}  // namespace compat

#endif
