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

void TreeWalker::Commit(Job& job, DirRef& dir, VisitFindings& found, WorkerBuffers& buffers, WatchMethod method)
{
    if (found.bNoSpace && !job.settings.bNoSpace.load(std::memory_order_relaxed))
    {
        job.settings.bNoSpace.store(true, std::memory_order_relaxed);
        job.countUntilMs = NowMs() + kCountingMs;
        if (job.err == 0)
            job.err = ENOSPC;
    }
    job.unwatched += found.unwatched;
    if (job.settings.findings != nullptr)
    {
        job.settings.findings->bSawFile |= found.bSawFile;
        job.settings.findings->bSawDirectory |= found.bSawDirectory;
    }
    const bool bDuplicate = CommitSelf(job, dir, found);
    if (found.bSubvolume && !bDuplicate)
    {
        const DirNode* self = table_.Find(dir.wd);
        if (self != nullptr && !(self->flags & kRoot) &&
            std::find(subvolumes_.begin(), subvolumes_.end(), dir.wd) == subvolumes_.end())
            subvolumes_.push_back(dir.wd);
    }

    bool bPushed = false;
    if (found.bListed && !bDuplicate)
    {
        if (DirNode* self = table_.Find(dir.wd))
            self->flags &= static_cast<uint8_t>(~kUnlisted);
        for (const VisitFindings::Entry& entry : found.entries)
        {
            const char* lpName = found.names.data() + entry.nameOffset;
            if (entry.wd > 0 && !CommitEntry(job, dir, lpName, entry.nameLength, entry.wd, buffers, method))
                continue;
            if (entry.bLeaf)
                continue;
            bPushed = true;
            WalkItem item;
            item.parent = &dir;
            ++dir.refs;
            item.name.assign(lpName, entry.nameLength);
            item.wd = entry.wd;
            item.identity = entry.identity;
            item.bMountBelow = entry.bMountBelow;
            job.queue.push_back(std::move(item));
        }
    }
    if (bPushed && dir.fd >= 0 && dir.depth % kAnchorLevels != 0 &&
        job.openFds.load(std::memory_order_relaxed) > job.settings.fdBudget)
    {
        // Too many open: its subdirectories open through an anchor. Nobody
        // else can take them before the lock is let go, so its descriptor
        // can go now.
        buffers.toClose.push_back(dir.fd);
        dir.fd = -1;
        job.openFds.fetch_sub(1, std::memory_order_relaxed);
    }
    for (const WatchKey wd : found.foreign)
        if (table_.Find(wd) == nullptr)
            watches_.Remove(wd);
    for (const std::string& name : found.denied)
        denied_.Add(dir.wd, name.c_str(), name.size());
    if (bPushed && job.waiting > 0)
        job.work.notify_all();
}

bool TreeWalker::CommitSelf(Job& job, DirRef& dir, const VisitFindings& found)
{
    if (found.wdSelf <= 0 || found.wdSelf == dir.wd)
        return false;
    // Its name led to another directory than the one watched under it:
    // this one is listed, the other waits for its events. Unless this one
    // was met already in this walk (or is the root): then it is listed
    // there, not here.
    bool bDuplicate = false;
    DirNode* node = table_.Find(found.wdSelf);
    if (node != nullptr && (node->stamp == job.settings.stamp || (node->flags & kRoot)))
    {
        bDuplicate = true;
    }
    else
    {
        const WatchKey parentWd = dir.parent != nullptr ? dir.parent->wd : 0;
        if (node == nullptr)
            node = &table_.Insert(found.wdSelf, parentWd, dir.name.c_str(), dir.name.size());
        else
            table_.Rename(*node, parentWd, dir.name.c_str(), dir.name.size());
        node->stamp = job.settings.stamp;
        node->flags |= kUnlisted;
    }
    dir.wd = found.wdSelf;
    return bDuplicate;
}

bool TreeWalker::CommitEntry(Job& job, DirRef& dir, const char* lpName, uint16_t cbName, WatchKey wd,
                             WorkerBuffers& buffers, WatchMethod method)
{
    DirNode* node = table_.Find(wd);
    if (node != nullptr && node->stamp == job.settings.stamp && !(node->flags & kRoot) &&
        (node->Parent() != dir.wd || !table_.HasName(*node, lpName, cbName)))
        return CommitMovedEntry(dir, *node, lpName, cbName, wd, buffers, method);
    if (node != nullptr && (node->stamp == job.settings.stamp || (node->flags & kRoot)))
        return false;  // met already in this walk (or the root): each directory once
    if (node == nullptr)
        node = &table_.Insert(wd, dir.wd, lpName, cbName);
    else
        table_.Rename(*node, dir.wd, lpName, cbName);
    node->stamp = job.settings.stamp;
    node->flags |= kUnlisted;
    ++job.watched;
    return true;
}

bool TreeWalker::CommitMovedEntry(DirRef& dir, DirNode& node, const char* lpName, uint16_t cbName, WatchKey wd,
                                  WorkerBuffers& buffers, WatchMethod method)
{
    // Met already in this walk, elsewhere: it moved while the walk ran, one
    // way or the other. Where it is now wins; the move's IN_MOVE_SELF finds
    // it there. If it moved before it could be listed, it is listed here.
    const std::string name(lpName, cbName);
    WatchKey wdHere = 0;
    const int err = watches_.AddChild(KeyInstance(wd), method, dir.fd, dir.rel, name.c_str(), buffers.path, wdHere);
    if (err != 0 && IsFatal(err))
        ThrowFailure(err);
    if (wdHere != wd)
        return false;
    table_.Rename(node, dir.wd, lpName, cbName);
    return (node.flags & kUnlisted) != 0;
}

}  // namespace compat
