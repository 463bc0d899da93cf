// Provides the placement of what a visit found in the tree's table
// (TreeWalker::Commit), under the walk's lock: the directory itself where
// its name led to another than the one watched under it (CommitSelf), each
// subdirectory met (CommitEntry), one met already elsewhere in this walk,
// which moved while the walk ran (CommitMovedEntry), and the queueing of
// the subdirectories still to be listed.
#include <algorithm>

#include "compat/system/sys.h"
#include "compat/walk/walker.h"
#include "compat/walk/parts.h"

namespace compat {

void TreeWalker::Commit(RunningWalk& walk, DirRef& dir, VisitFindings& found, WorkerBuffers& buffers,
                        WatchMethod method)
{
    walk.refused = walk.refused || found.refusedByKernel;
    // Past the tree's budget, or where the kernel refused a watch, the
    // walk goes on with no more watches; what overshot the budget while
    // threads were adding goes back once the walk ends (DirTree::Trim).
    const size_t held = walk.settings.fromRoot ? walk.watchesMet : table_.WatchedCount();
    if ((found.noSpace || held >= watches_.Budget()) && !walk.settings.noSpace.load(std::memory_order_relaxed))
        walk.settings.noSpace.store(true, std::memory_order_relaxed);
    walk.unwatched += found.unwatched;
    if (walk.settings.findings != nullptr)
    {
        walk.settings.findings->sawFile |= found.sawFile;
        walk.settings.findings->sawDirectory |= found.sawDirectory;
    }
    const bool duplicate = CommitSelf(walk, dir, found);
    if (found.subvolume && !duplicate)
    {
        const DirNode* self = table_.Find(dir.wd);
        if (self != nullptr && !(self->flags & kRoot) &&
            std::find(subvolumes_.begin(), subvolumes_.end(), dir.wd) == subvolumes_.end())
            subvolumes_.push_back(dir.wd);
    }

    const bool pushed = found.listed && !duplicate && QueueSubdirectories(walk, dir, found, buffers, method);
    if (pushed && dir.fd && dir.depth % kAnchorLevels != 0 &&
        walk.openFds.load(std::memory_order_relaxed) > walk.settings.fdBudget)
    {
        // Too many open: its subdirectories open through an anchor. Nobody
        // else can take them before the lock is let go, so its descriptor
        // can go now.
        buffers.toClose.push_back(std::move(dir.fd));
        walk.openFds.fetch_sub(1, std::memory_order_relaxed);
    }
    for (const WatchKey wd : found.foreign)
        if (table_.Find(wd) == nullptr)
            watches_.Remove(wd);
    for (const std::string& name : found.denied)
        denied_.Add(dir.wd, name.c_str(), name.size());
    if (pushed && walk.waiting > 0)
        walk.work.notify_all();
}

bool TreeWalker::QueueSubdirectories(RunningWalk& walk, DirRef& dir, const VisitFindings& found,
                                     WorkerBuffers& buffers, WatchMethod method)
{
    DirNode* self = table_.Find(dir.wd);
    if (self != nullptr && !found.refused)
        self->flags &= static_cast<uint8_t>(~kUnlisted);
    bool pushed = false;
    for (const VisitFindings::Entry& entry : found.entries)
    {
        const char* name = found.names.data() + entry.nameOffset;
        if (entry.wd > 0 && !CommitEntry(walk, dir, name, entry.nameLength, entry.wd, buffers, method))
            continue;
        if (entry.leaf)
            continue;
        pushed = true;
        WalkItem item;
        item.parent = &dir;
        ++dir.refs;
        item.name.assign(name, entry.nameLength);
        item.wd = entry.wd;
        item.identity = entry.identity;
        item.mountBelow = entry.mountBelow;
        walk.queue.push_back(std::move(item));
    }
    return pushed;
}

bool TreeWalker::CommitSelf(RunningWalk& walk, DirRef& dir, const VisitFindings& found)
{
    if (found.wdSelf <= 0 || found.wdSelf == dir.wd)
        return false;
    // Its name led to another directory than the one watched under it:
    // this one is listed, the other waits for its events. Unless this one
    // was met already in this walk (or is the root): then it is listed
    // there, not here.
    bool duplicate = false;
    DirNode* node = table_.Find(found.wdSelf);
    if (node != nullptr && (node->stamp == walk.settings.stamp || (node->flags & kRoot)))
    {
        duplicate = true;
    }
    else
    {
        const WatchKey parentWd = dir.parent != nullptr ? dir.parent->wd : 0;
        if (node == nullptr)
            node = &table_.Insert(found.wdSelf, parentWd, dir.name.c_str(), dir.name.size());
        else
            table_.Rename(*node, parentWd, dir.name.c_str(), dir.name.size());
        node->stamp = walk.settings.stamp;
        node->flags |= kUnlisted;
    }
    dir.wd = found.wdSelf;
    return duplicate;
}

bool TreeWalker::CommitEntry(RunningWalk& walk, DirRef& dir, const char* name, uint16_t nameLength, WatchKey wd,
                             WorkerBuffers& buffers, WatchMethod method)
{
    DirNode* node = table_.Find(wd);
    // A key of the tree's own is new each time a directory is met: never
    // one met before.
    if (node != nullptr && !IsUnwatched(wd) && node->stamp == walk.settings.stamp && !(node->flags & kRoot) &&
        (node->Parent() != dir.wd || !table_.HasName(*node, name, nameLength)))
        return CommitMovedEntry(dir, *node, name, nameLength, wd, buffers, method);
    if (node != nullptr && (node->stamp == walk.settings.stamp || (node->flags & kRoot)))
        return false;  // met already in this walk (or the root): each directory once
    if (node == nullptr)
        node = &table_.Insert(wd, dir.wd, name, nameLength);
    else
        table_.Rename(*node, dir.wd, name, nameLength);
    node->stamp = walk.settings.stamp;
    node->flags |= kUnlisted;
    ++walk.watched;
    walk.watchesMet += IsUnwatched(wd) ? 0 : 1;
    return true;
}

bool TreeWalker::CommitMovedEntry(DirRef& dir, DirNode& node, const char* name, uint16_t nameLength, WatchKey wd,
                                  WorkerBuffers& buffers, WatchMethod method)
{
    // Met already in this walk, elsewhere: it moved while the walk ran, one
    // way or the other. Where it is now wins; the move's IN_MOVE_SELF finds
    // it there. If it moved before it could be listed, it is listed here.
    const std::string terminated(name, nameLength);
    WatchKey wdHere = 0;
    const int err =
        watches_.AddChild(KeyInstance(wd), method, dir.fd.get(), dir.rel, terminated.c_str(), buffers.path, wdHere);
    if (err != 0 && IsFatal(err))
        ThrowFailure(err);
    if (wdHere != wd)
        return false;
    table_.Rename(node, dir.wd, name, nameLength);
    return (node.flags & kUnlisted) != 0;
}

}  // namespace compat
