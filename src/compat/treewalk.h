// The tree of watched directories behind a subtree change notification, and
// the path and mount-table helpers that notify.cpp and volume.cpp share.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_TREEWALK_H
#define DIRWATCH_COMPAT_TREEWALK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compat/internal.h"
#include "compat/mounts.h"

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

// The watched directories of one subtree notification, on one inotify
// instance. Each directory is a small record in a table indexed by its
// watch descriptor: its parent's descriptor, its name in a shared arena and
// a few flags. Paths are rebuilt from the parent chain only when an event
// needs one. No descriptor of the tree stays open between calls, so the
// watch never keeps a filesystem busy.
//
// A walk of the whole tree (Build, Rescan) runs on worker threads, each
// with a working directory of its own: a directory's subdirectories get
// their watches by name relative to it, the cheapest lookup there is. On a
// filesystem whose link counts count subdirectories, a directory with a
// link count of 2 has none and is not even opened.
class DirTree {
public:
    DirTree(int inotifyFd, uint32_t watchMask);
    DirTree(const DirTree&) = delete;
    DirTree& operator=(const DirTree&) = delete;
    ~DirTree();

    // Watches the directory at path (a symlink there is followed) and every
    // directory below it on the same filesystem, none through a symlink.
    // 0, or the errno that ends the whole watch.
    int Build(const std::string& path, int& rootWd);

    // Walks the whole tree again after events were lost: directories not
    // yet watched get watches, those no longer there are dropped.
    int Rescan();

    // A directory entry appeared in the watched directory parentWd, created
    // (bCreated) or moved there. Watches it and what lies below it.
    int AddChild(int parentWd, const char* lpName, bool bCreated, WalkFindings& findings);

    // The attributes of the directory lpName in the watched directory
    // parentWd changed (IN_ATTRIB). If it could not be read when it was met,
    // it may be readable now: it is watched, with what lies below it.
    int AttributesChanged(int parentWd, const char* lpName, WalkFindings& findings);

    // The watch of wd is gone (IN_IGNORED).
    void Forget(int wd);

    // wd was moved (IN_MOVE_SELF). Unless an IN_MOVED_TO just placed it
    // inside the tree again, it left the tree: it and what lies below it no
    // longer count.
    void MovedSelf(int wd);

    // Whether events of wd count: it is known and nothing above it left
    // the tree.
    bool IsAttached(int wd) const;

    // The end of a batch of events: drops the watches of directories that
    // left the tree, tries again the new directories whose parent could not
    // be opened by its path (a directory above it moved, and that move's
    // event was still to come), and closes the descriptors the batch kept.
    // 0, or the errno that ends the whole watch.
    int EndBatch(WalkFindings& findings);

    int RootWd() const { return rootWd_; }
    size_t DirectoryCount() const { return count_; }
    // The bytes the table and the arena hold.
    size_t MemoryBytes() const;
    // After a walk failed for want of inotify watches (ENOSPC): how many
    // directories the tree has at least, each of which needs one.
    size_t NeededWatches() const { return neededWatches_; }

private:
    struct Node {
        int32_t parent;       // the parent's watch descriptor; 0 for the root
        uint32_t nameOffset;  // in names_
        uint16_t nameLength;
        uint8_t flags;
        uint8_t spare;
        uint32_t stamp;  // the walk that last visited it
    };
    static constexpr int kPageBits = 10;
    static constexpr int kPageSize = 1 << kPageBits;
    struct Page {
        Node nodes[kPageSize];
        uint32_t live;
    };
    struct DirRef;
    struct WalkItem;
    struct Job;
    struct Scratch;
    enum class Method { kWorkingDirectory, kProcFd, kPath };
    // The method of a thread that shares the process's working directory.
    static Method SharedDirectoryMethod();

    Node* Find(int wd);
    const Node* Find(int wd) const;
    Node& Insert(int wd, int parent, const char* lpName, size_t cbName);
    void Rename(Node& node, int parent, const char* lpName, size_t cbName);
    void Drop(int wd, bool bRemoveWatch);
    bool IsAttachedSlow(int wd) const;
    bool PathOf(int wd, std::string& rel) const;
    int OpenVerified(int wd, std::string& rel);
    int AddWatch(int fd, const std::string& rel);
    void LoadMounts(int rootFd);
    void CompactNames();

    // The walks: Run spreads one over worker threads and shows its
    // progress; RunHere walks in the calling thread.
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
    int rootWd_ = 0;
    std::string rootPath_;  // canonical where it could be resolved
    std::vector<std::unique_ptr<Page>> pages_;
    std::vector<char> names_;
    size_t garbage_ = 0;  // bytes of names_ no node uses any more
    size_t count_ = 0;
    size_t detached_ = 0;  // nodes marked as having left the tree
    uint32_t stamp_ = 0;
    bool haveMountTable_ = false;
    MountsBelow mounts_;
    uint64_t rootDevice_ = 0;               // for the check without /proc
    uint64_t rootMountId_ = 0;              // 0 where statx does not give it
    bool bCountsLinks_ = false;             // a link count of 2: no subdirectory
    bool bOnDisk_ = true;                   // not a filesystem in memory
    struct PendingChild {
        int parentWd;
        std::string name;
        bool bCreated;
        unsigned tries;
    };
    std::vector<PendingChild> pending_;
    std::vector<std::pair<int, unsigned>> doubts_;  // watch descriptors in doubt, and how often tried
    // Directories met but not readable (parent's watch descriptor, name):
    // a change of their mode may let them in.
    std::vector<std::pair<int, std::string>> denied_;
    void Deny(int parentWd, const char* lpName, size_t cbName);
    int AddChildTry(int parentWd, const char* lpName, bool bCreated, WalkFindings& findings, unsigned tries);
    void ForgetCachedParent();
    int cachedWd_ = 0;                      // a parent opened during a batch
    int cachedFd_ = -1;
    size_t neededWatches_ = 0;
};

}  // namespace compat

#endif
