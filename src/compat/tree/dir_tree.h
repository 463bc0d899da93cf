// The inotify tree behind a subtree change notification: the masks of its
// watches and DirTree, which composes the table of directories
// (table/dir_table.h), the watches (table/watches.h), the walks (walk/walker.h),
// its setup and rescan (dir_tree.cpp) and its answer to events
// (events.cpp). Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_TREE_DIR_TREE_H
#define DIRWATCH_COMPAT_TREE_DIR_TREE_H

#include <sys/inotify.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compat/system/unique_fd.h"
#include "compat/table/dir_table.h"
#include "compat/walk/walker.h"
#include "compat/table/watches.h"

namespace compat {

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A watched directory itself: its entries, and its removal.
constexpr uint32_t kDirectoryMask = kNameEvents | IN_DELETE_SELF | IN_ONLYDIR;
// Each directory of a tree: also its moves, to tell when it leaves the tree,
// and the changes of its entries' attributes, to enter a directory that
// becomes readable (mv from another filesystem makes one 0700 until it is
// full).
constexpr uint32_t kTreeMask = kDirectoryMask | IN_MOVE_SELF | IN_ATTRIB;

// The watched directories of one subtree notification, on one inotify
// instance or spread over a few (table/watches.h says how). No descriptor of
// the tree stays open between calls, so the watch never keeps a filesystem
// busy.
class DirTree {
public:
    DirTree(int inotifyFd, uint32_t watchMask);
    // The instances it may use: Build settles how many it does (Instances),
    // and the caller closes the others.
    DirTree(const int* inotifyFds, unsigned count, uint32_t watchMask);
    DirTree(const DirTree&) = delete;
    DirTree& operator=(const DirTree&) = delete;

    // Watches the directory at path (a symlink there is followed) and every
    // directory below it on the same filesystem, none through a symlink.
    // 0, or the errno that ends the whole watch.
    // rootWd: the root's watch descriptor in its instance.
    int Build(const std::string& path, int& rootWd);

    // An event of one of the tree's directories, read from the queue of the
    // instance given, other than those the instance reports for itself (an
    // overflow, an unmount, the end of the root's watch). nameChange: it is
    // a name change in a directory of the tree, of a directory when
    // IN_ISDIR. A walk it sets off adds to findings. 0, or the errno that
    // ends the whole watch.
    int OnEvent(unsigned instance, const struct inotify_event& event, WalkFindings& findings, bool& nameChange);
    // The same for a tree on one instance.
    int OnEvent(const struct inotify_event& event, WalkFindings& findings, bool& nameChange)
    {
        return OnEvent(0, event, findings, nameChange);
    }

    // The end of a batch of events: tries again the new directories whose
    // parent could not be opened by its path (a directory above it moved,
    // and that move's event was still to come), then decides the
    // directories in doubt (moved with no IN_MOVED_TO that placed them; the
    // walk of a new directory may have met one), and closes the descriptors
    // the batch kept. 0, or the errno that ends the whole watch.
    int EndBatch(WalkFindings& findings);

    // Walks the whole tree again after events were lost (eventsLost), or
    // when RescanDue: directories not yet watched get watches, those no
    // longer there are dropped.
    int Rescan(bool eventsLost = true);

    WatchKey RootKey() const { return rootWd_; }
    // The instances it uses, settled by Build; their descriptors (-1 for
    // one given back).
    unsigned Instances() const { return watches_.Instances(); }
    int InstanceFd(unsigned instance) const { return watches_.InstanceFd(instance); }
    // Whether the instance holds no directory's watch any more and nothing
    // is queued there, and is not the last one open: the tree can give it
    // back (GiveBack), and the caller close it, for nothing.
    bool MayGiveBack(unsigned instance) const;
    void GiveBack(unsigned instance) { watches_.Retire(instance); }
    size_t DirectoryCount() const { return table_.Count(); }
    // The bytes the table, the arena and the walker hold.
    size_t MemoryBytes() const { return table_.MemoryBytes() + watches_.MemoryBytes() + walker_.MemoryBytes(); }
    // After a failure for want of inotify watches (ENOSPC): how many
    // directories the tree has at least, each of which needs one.
    size_t NeededWatches() const { return table_.Count() > 0 ? table_.Count() : 1; }

    // The tree's share of the user's inotify watches. Past its budget
    // (system/limits.h: the limit, or what the kernel left free when it
    // refused one, less a reserve for the user's other programs) a
    // directory gets no watch but a key of the tree's own (IsUnwatched),
    // and the poll covers it; every directory has a watch or such a key,
    // never both.
    size_t Unwatched() const { return table_.UnwatchedCount(); }
    // What the tree may hold: its budget, or less where the kernel refused
    // it a watch while it ran (what it held then).
    size_t Budget() const { return std::min(watches_.Budget(), heldWhenRefused_); }
    // The watches the user's programs held beside the tree's when the
    // kernel last refused one to a walk of the whole tree (0: it did not).
    size_t OthersHeld() const { return othersHeld_; }
    // Watches go where changes come: the directory polled as wd, found
    // changed, earns a watch; where the budget is spent, the watched
    // directory quiet the longest (no name changed in it since the tree
    // was walked, or the longest ago) goes to the poll to make room. Its
    // new key, or 0 where it keeps none (gone, or the kernel refuses).
    WatchKey Promote(WatchKey wd);
    // Whether only a walk of the whole tree (Rescan) can tell where a
    // directory is: one in doubt is not where its path leads and no event
    // is left to place it, or a new one's parent, still in the table, did
    // not open by its path at the end of any of the batches it waited for.
    bool RescanDue() const { return rescanDue_; }

    // What the poll of a filesystem that changes behind this kernel
    // (poll/tree_poll.cpp) reads of the tree and does to it: the table, the
    // directories met but not readable, whether the end of a batch left
    // directories to place later (in doubt, or waiting for their parent),
    // and the drop of a directory gone with all that lies below it, and
    // their watches.
    DirTable& Table() { return table_; }
    const DeniedDirectories& Denied() const { return denied_; }
    const std::string& RootPath() const { return watches_.RootPath(); }
    bool SettlesLater() const { return !pending_.empty() || !doubts_.empty(); }
    // When the first walk began (RealNowNs): every directory of the table
    // was listed since, and what changed in it afterwards while it had a
    // watch came as events. One whose times are older has not changed since
    // and holds what the table says.
    int64_t ListedSinceNs() const { return listedSinceNs_; }
    void DropSubtree(WatchKey wd);
    // A directory name that the poll found in the directory parentWd,
    // taken in as the kernel's event of a directory made there would be:
    // watched with all it holds, a walk of it adding to findings. 0, or the
    // errno that ends the whole watch.
    int AddFound(WatchKey parentWd, const char* name, WalkFindings& findings);

private:
    // A new directory whose parent did not open by its path.
    struct PendingChild {
        WatchKey parentWd;
        std::string name;
        bool created;
        unsigned tries;
        // The parent's path led nowhere or to another directory (IsGone):
        // the move of a directory above is on its way; or, moved here, it
        // was gone on already, and its next move is on its way. Otherwise
        // (the parent could not be read, say) it waits only while events
        // are queued.
        bool awaitsMove;
    };

    // Every int these return is 0 or the errno that ends the whole watch,
    // unless said otherwise.
    int AddChild(WatchKey parentWd, const char* name, bool created, WalkFindings& findings);
    int AddChildTry(WatchKey parentWd, const char* name, bool created, WalkFindings& findings, unsigned tries);
    // A new directory whose parent did not open by its path (err): it
    // waits for a later batch, or leaves a walk of the whole tree due.
    int ParentUnopened(const PendingChild& child, int err, WalkFindings& findings);
    // Opens name in the parent open as parentFd, at rel, and adds its
    // watch (key 0 when out of watches). fd holds none where it is
    // skipped: gone (then gone is set), unreadable, or another filesystem
    // mounted there.
    int OpenNewChild(WatchKey parentWd, int parentFd, const char* name, const std::string& rel, UniqueFd& fd,
                     WatchKey& wd, bool& gone);
    // The record of a new child watched as wd, made or placed; whether it
    // is to be walked (a directory renamed within the tree keeps its
    // watches, and the root cannot move into its own tree).
    bool PlaceNewChild(WatchKey wd, WatchKey parentWd, const char* name, size_t nameLength, bool created,
                       uint32_t stamp);
    int AttributesChanged(WatchKey parentWd, const char* name, WalkFindings& findings);
    // The attributes of the watched directory wd itself changed: the
    // entries in it or below it that could not be entered, for want of
    // permission to search it, may be entered now.
    int ModeChanged(WatchKey wd, WalkFindings& findings);
    void MovedSelf(WatchKey wd);
    // A subvolume root removed from parentWd by rmdir: its watch gets no
    // IN_DELETE_SELF, and goes with its record here.
    void DropRemovedSubvolume(WatchKey parentWd, const char* name);
    // A directory removed from parentWd (its IN_DELETE there), where the
    // table keeps its children: its record goes with its parent's event.
    void DropRemovedChild(WatchKey parentWd, const char* name);
    void Drop(WatchKey wd, bool removeWatch);
    // After a walk of the whole tree: the budget, lowered to what the
    // kernel left free where it refused a watch to the first walk, and the
    // watches past it given back (Trim): those of the deepest directories
    // first, so that the levels near the root, where most directories are
    // made, keep theirs.
    void SettleBudget(bool first);
    // The kernel refused a watch while the tree ran (another program took
    // the rest). The budget stays: a polled directory found changed earns
    // a watch (Promote) once the others free some again.
    void RefusedWhileRunning();
    void Trim();
    // The directory of wd gives back its watch and takes a key of the
    // tree's own.
    void Unwatch(WatchKey wd);
    // A directory named name in parentWd that has no watch, but other:
    // its name left there (moved, removed) or leads to a directory walked
    // anew, and no event of its own will say so.
    void DropUnwatchedNamed(WatchKey parentWd, const char* name, WatchKey other);
    // Opens the directory of wd by its path (rel, below the root), checked
    // to lead to the directory of that watch; the descriptor is the tree's
    // until the end of the batch (ForgetCachedParent).
    int OpenVerified(WatchKey wd, std::string& rel, int& fd);
    void ForgetCachedParent();
    class CachedParentScope;
    // The steps of EndBatch: the new directories that waited for their
    // parent tried again; the directories in doubt decided, or left to wait
    // while events are queued (queued) or a move may place them
    // (PlacementDue); and the waiting directories kept only where they
    // wait for a move, unless events are queued.
    int RetryWaiting(WalkFindings& findings);
    int DecideDoubts(bool queued);
    bool PlacementDue(WatchKey doubt) const;
    void KeepWaiting(bool queued);
    // Whether any of its queues holds events not read yet.
    bool EventsQueued() const;

    DirTable table_;
    DeniedDirectories denied_;
    TreeWatches watches_;
    TreeWalker walker_;
    WatchKey rootWd_ = 0;
    std::vector<PendingChild> pending_;
    std::vector<std::pair<WatchKey, unsigned>> doubts_;  // watches in doubt, and how often tried
    WatchKey cachedWd_ = 0;  // a parent opened during a batch
    UniqueFd cachedFd_;
    bool rescanDue_ = false;
    long limit_ = -1;  // the user's limit of watches, where it could be read
    int64_t listedSinceNs_ = 0;
    // When a name last changed in each watched directory that had one,
    // while some directories are polled (NowNs).
    std::unordered_map<WatchKey, int64_t> lastChange_;
    size_t othersHeld_ = 0;
    size_t heldWhenRefused_ = SIZE_MAX;
};

}  // namespace compat

#endif
