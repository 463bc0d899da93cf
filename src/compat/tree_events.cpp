// Provides DirTree (tree.h): the start of a tree's watch, and the tree's
// answer to the events of its directories. Every way a directory can move
// is handled in this file:
// - a move within the tree: IN_MOVED_TO in the new parent renames the
//   record and marks it kReattached; the IN_MOVE_SELF that follows finds
//   the mark (AddChildTry, MovedSelf). Over several instances the two come
//   on different queues, in either order: an IN_MOVE_SELF read first puts
//   the directory in doubt, and the IN_MOVED_TO then places it without the
//   mark. The directory keeps its one watch wherever it goes, since its
//   inode picks the instance of its watch (tree_walk.h); IN_MOVED_FROM and
//   IN_MOVED_TO need no pairing by cookie;
// - a move into the tree: IN_MOVED_TO of a directory not in the table
//   walks it (AddChildTry);
// - a move out of the tree: IN_MOVED_FROM alone, then IN_MOVE_SELF with no
//   IN_MOVED_TO: the directory is in doubt, and unless its path still leads
//   to it once the events of moves above it are read, the end of the batch
//   has the whole tree walked again (MovedSelf, EndBatch, Rescan). The same
//   events come of a move within the tree whose IN_MOVED_TO never came (seen
//   under load: a rename's IN_MOVED_FROM and IN_MOVE_SELF read, its
//   IN_MOVED_TO not, and no overflow): only the walk tells where the
//   directory is, in the tree or out of it;
// - a move above a change: a new directory whose parent's path leads
//   nowhere, because the move of a directory above it is still to be read
//   (or not even queued yet: a rename shows in the filesystem a moment
//   before its events are queued), waits for the end of the batch and is
//   tried again, at the end of later batches too (AddChildTry's pending
//   children, EndBatch);
// - a move during a walk: a directory the walk meets a second time in
//   another place is placed where it is now (TreeWalker::Record, in
//   tree_walk.cpp);
// - a directory that becomes readable: IN_ATTRIB of one that was denied
//   walks it as a new one (AttributesChanged);
// - an overflow of any of its queues: events were lost, the whole tree is
//   walked again (Rescan).
#include "compat/tree.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "compat/sys.h"

namespace compat {

namespace {

// A new directory whose parent's path leads nowhere is tried again at the
// end of each batch of events, this many times at most.
constexpr unsigned kPendingTries = 1000;

}  // namespace

DirTree::DirTree(int inotifyFd, uint32_t watchMask) : DirTree(&inotifyFd, 1, watchMask) {}

DirTree::DirTree(const int* lpInotifyFds, unsigned count, uint32_t watchMask)
    : walker_(lpInotifyFds, count, watchMask, table_, denied_)
{
}

DirTree::~DirTree()
{
    CloseFd(cachedFd_);
}

int DirTree::Build(const std::string& path, int& rootWd)
{
    walker_.SetRoot(path);
    const int rootFd = OpenDirectoryAt(AT_FDCWD, path.c_str(), true);
    if (rootFd < 0)
        return errno;
    const int errRoot = walker_.LoadRoot(rootFd);
    if (errRoot != 0)
    {
        CloseFd(rootFd);
        return errRoot;
    }
    walker_.SettleInstances();
    const WatchKey wd = walker_.AddWatch(rootFd, std::string());
    if (wd < 0 && wd != -ENOSPC)
    {
        CloseFd(rootFd);
        return static_cast<int>(-wd);
    }

    WalkStart start;
    start.stamp = walker_.NextStamp();
    start.fdBudget = TreeWalker::FdBudget();
    if (wd >= 0)
    {
        rootWd_ = wd;
        rootWd = KeyWd(wd);
        DirNode& root = table_.Insert(wd, 0, "", 0);
        root.flags |= kRoot;
        root.stamp = start.stamp;
    }
    start.fd = rootFd;
    start.wd = wd < 0 ? 0 : wd;
    return walker_.Walk(start, false);
}

int DirTree::OnEvent(unsigned instance, const struct inotify_event& event, WalkFindings& findings, bool& bNameChange)
{
    const WatchKey wd = MakeKey(instance, event.wd);
    if (event.mask & IN_IGNORED)
    {
        // The watch of wd is gone: so is its record.
        Drop(wd, false);
        return 0;
    }
    if (event.mask & IN_MOVE_SELF)
    {
        MovedSelf(wd);
        return 0;
    }
    if (event.mask & IN_ATTRIB)
    {
        // Never a change of its own; maybe a directory to enter now, or
        // the entries of one that may be searched now.
        if ((event.mask & IN_ISDIR) && event.len > 0 && table_.IsAttached(wd))
            return AttributesChanged(wd, event.name, findings);
        if (event.len == 0 && table_.IsAttached(wd))
            return ModeChanged(wd, findings);
        return 0;
    }
    if (!(event.mask & kNameEvents) || event.len == 0)
        return 0;
    if (!table_.IsAttached(wd))
        return 0;
    bNameChange = true;
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)))
        return AddChild(wd, event.name, (event.mask & IN_CREATE) != 0, findings);
    return 0;
}

int DirTree::Rescan(bool bEventsLost)
{
    WalkFindings ignored;
    const int errBatch = EndBatch(ignored);
    if (errBatch != 0)
        return errBatch;
    // The walk finds whatever waited for its parent, and where each
    // directory in doubt is.
    bRescanDue_ = false;
    pending_.clear();
    doubts_.clear();
    // The root must still be the directory the watch began with. Where its
    // path no longer leads to it (a lazy unmount) and no event was lost, no
    // path of the tree can be trusted and none walked: the tree goes on
    // with the watches it has.
    const int rootFd = OpenDirectoryAt(AT_FDCWD, walker_.RootPath().c_str(), true);
    if (rootFd < 0)
        return IsFatal(errno) ? errno : bEventsLost ? ENOENT : 0;
    const WatchKey wd = walker_.AddWatch(rootFd, std::string());
    if (wd != rootWd_)
    {
        if (wd > 0 && table_.Find(wd) == nullptr)
            walker_.RemoveWatch(wd);
        CloseFd(rootFd);
        return wd < 0 && IsFatal(static_cast<int>(-wd)) ? static_cast<int>(-wd) : bEventsLost ? ENOENT : 0;
    }
    denied_.Clear();
    const int errRoot = walker_.LoadRoot(rootFd);
    if (errRoot != 0)
    {
        CloseFd(rootFd);
        return errRoot;
    }

    WalkStart start;
    start.stamp = walker_.NextStamp();
    table_.ForEachLive(
        [](WatchKey, DirNode& node) { node.flags &= static_cast<uint8_t>(~(kReattached | kDoubt)); });
    table_.Find(rootWd_)->stamp = start.stamp;
    start.fd = rootFd;
    start.wd = rootWd_;
    const int err = walker_.Walk(start, false);
    if (err != 0)
        return err;

    // What the walk did not meet is gone from the tree.
    std::vector<WatchKey> stale;
    table_.ForEachLive([&](WatchKey wdLive, const DirNode& node) {
        if (node.stamp != start.stamp)
            stale.push_back(wdLive);
    });
    for (WatchKey wdStale : stale)
        Drop(wdStale, true);
    return 0;
}

void DirTree::Drop(WatchKey wd, bool bRemoveWatch)
{
    if (!table_.Drop(wd))
        return;
    if (wd == cachedWd_)
        ForgetCachedParent();
    if (bRemoveWatch)
        walker_.RemoveWatch(wd);
}

int DirTree::OpenVerified(WatchKey wd, std::string& rel)
{
    if (!table_.PathOf(wd, rel))
        return -ENOENT;
    if (wd == cachedWd_ && cachedFd_ >= 0)
        return cachedFd_;

    const std::string& rootPath = walker_.RootPath();
    std::string full = rootPath;
    if (!rel.empty())
    {
        if (full != "/")
            full.push_back('/');
        full += rel;
    }
    int fd;
    if (full.size() < PATH_MAX)
    {
        fd = OpenDirectoryAt(AT_FDCWD, full.c_str(), rel.empty());
    }
    else
    {
        // Too long for one call: from the root, a piece at a time.
        fd = OpenDirectoryAt(AT_FDCWD, rootPath.c_str(), true);
        size_t pos = 0;
        while (fd >= 0 && pos < rel.size())
        {
            size_t end = rel.size();
            if (end - pos > PATH_MAX / 2)
            {
                end = rel.rfind('/', pos + PATH_MAX / 2);
                if (end == std::string::npos || end <= pos)
                    end = rel.size();
            }
            const std::string piece = rel.substr(pos, end - pos);
            const int next = OpenDirectoryAt(fd, piece.c_str(), false);
            const int err = errno;
            CloseFd(fd);
            fd = next;
            errno = err;
            pos = end + 1;
        }
    }
    if (fd < 0)
        return -errno;

    // The path leads to the directory only if its watch is the same one,
    // in the instance of that watch.
    const WatchKey got = walker_.AddWatchIn(KeyInstance(wd), fd, rel);
    if (got != wd)
    {
        if (got > 0 && table_.Find(got) == nullptr)
            walker_.RemoveWatch(got);
        CloseFd(fd);
        return got < 0 ? static_cast<int>(got) : -ESTALE;
    }
    CloseFd(cachedFd_);
    cachedWd_ = wd;
    cachedFd_ = fd;
    return fd;
}

int DirTree::AddChild(WatchKey parentWd, const char* lpName, bool bCreated, WalkFindings& findings)
{
    return AddChildTry(parentWd, lpName, bCreated, findings, 0);
}

int DirTree::AddChildTry(WatchKey parentWd, const char* lpName, bool bCreated, WalkFindings& findings,
                         unsigned tries)
{
    if (!table_.IsAttached(parentWd))
        return 0;
    std::string rel;
    const int parentFd = OpenVerified(parentWd, rel);
    if (parentFd < 0)
    {
        if (IsFatal(-parentFd))
            return -parentFd;
        // A directory above it may not be searched: the change of its mode
        // that lets this user in brings the new one in too.
        if (IsDenied(-parentFd))
            denied_.Add(parentWd, lpName, strlen(lpName));
        // Its path as the table has it leads nowhere now: a directory above
        // it moved, and the event that says so is still to be read. Once
        // it is, the parent opens again; if it never does, only a walk of
        // the whole tree can tell where the new directory is.
        const bool bAwaitsMove =
            parentFd == -ENOENT || parentFd == -ENOTDIR || parentFd == -ESTALE || parentFd == -ELOOP;
        if (tries < kPendingTries)
            pending_.push_back(PendingChild{parentWd, lpName, bCreated, tries + 1, bAwaitsMove});
        else if (bAwaitsMove)
        {
            // The walk alone finds it, with whatever was made in it before
            // its watch: that may be a change of either kind.
            bRescanDue_ = true;
            findings.bSawDirectory = true;
            findings.bSawFile = findings.bWantFiles;
        }
        return 0;
    }
    const size_t cbName = strlen(lpName);
    if (!rel.empty())
        rel.push_back('/');
    rel.append(lpName, cbName);
    if (walker_.IsMountPoint(rel))
        return 0;

    const int fd = OpenDirectoryAt(parentFd, lpName, false);
    if (fd < 0)
    {
        const int err = errno;
        if (IsDenied(err))
            denied_.Add(parentWd, lpName, cbName);
        return IsFatal(err) ? err : 0;
    }
    int errFilesystem = 0;
    if (walker_.IsOtherFilesystem(fd, errFilesystem))
    {
        CloseFd(fd);
        return errFilesystem;  // 0: another filesystem mounted there
    }
    const WatchKey wd = walker_.AddWatch(fd, rel);
    if (wd < 0 && wd != -ENOSPC)
    {
        CloseFd(fd);
        if (IsDenied(-wd))
            denied_.Add(parentWd, lpName, cbName);
        return IsFatal(static_cast<int>(-wd)) ? static_cast<int>(-wd) : 0;
    }

    WalkStart start;
    start.stamp = walker_.NextStamp();
    if (wd >= 0)
    {
        DirNode* node = table_.Find(wd);
        if (node != nullptr && (node->flags & kRoot))
        {
            // The root cannot move into its own tree; nothing to place.
            CloseFd(fd);
            return 0;
        }
        if (node != nullptr)
        {
            // Renamed within the tree, or already met by the listing of a
            // new parent: its watches are complete, unless it was never
            // listed through its own watch. In doubt, its IN_MOVE_SELF came
            // first (on the queue of another instance): none is due.
            const bool bSelfSeen = (node->flags & kDoubt) != 0;
            table_.Rename(*node, parentWd, lpName, cbName);
            if (!bCreated && !bSelfSeen)
                node->flags |= kReattached;
            if (!(node->flags & kUnlisted))
            {
                CloseFd(fd);
                return 0;
            }
        }
        else
        {
            node = &table_.Insert(wd, parentWd, lpName, cbName);
        }
        node->stamp = start.stamp;
        if (bCreated)
        {
            start.findings = &findings;
            start.bListLeaves = findings.bWantFiles;
        }
    }
    start.fd = fd;
    start.wd = wd < 0 ? 0 : wd;
    start.rel = rel;
    return walker_.Walk(start, true);
}

int DirTree::AttributesChanged(WatchKey parentWd, const char* lpName, WalkFindings& findings)
{
    // What it holds was made before its watch, like in a new one.
    if (denied_.Take(parentWd, lpName))
        return AddChild(parentWd, lpName, true, findings);
    return 0;
}

int DirTree::ModeChanged(WatchKey wd, WalkFindings& findings)
{
    for (const std::pair<WatchKey, std::string>& entry : denied_.TakeAtOrBelow(table_, wd))
    {
        // Made before its watch, like the contents of a new directory.
        const int err = AddChild(entry.first, entry.second.c_str(), true, findings);
        if (err != 0)
            return err;
    }
    return 0;
}

void DirTree::MovedSelf(WatchKey wd)
{
    DirNode* node = table_.Find(wd);
    if (node == nullptr || (node->flags & kRoot))
        return;
    if (node->flags & kReattached)
    {
        node->flags &= static_cast<uint8_t>(~kReattached);
        return;
    }
    if (node->flags & kDoubt)
        return;
    // No IN_MOVED_TO placed it: it left the tree, unless it is where the
    // table has it after all (a walk met it at its new place while it ran,
    // or it is back). Its path can be trusted only once the events of moves
    // above it are read as well: the end of the batch sees to it.
    node->flags |= kDoubt;
    doubts_.emplace_back(wd, 0);
}

void DirTree::ForgetCachedParent()
{
    CloseFd(cachedFd_);
    cachedFd_ = -1;
    cachedWd_ = 0;
}

int DirTree::EndBatch(WalkFindings& findings)
{
    ForgetCachedParent();
    // Whether events are still queued: a path that leads nowhere may only
    // be waiting for one of them. Asked only when there is such a path.
    const bool queued = (!doubts_.empty() || !pending_.empty()) && EventsQueued();

    std::vector<std::pair<WatchKey, unsigned>> doubts;
    doubts.swap(doubts_);
    for (const std::pair<WatchKey, unsigned>& doubt : doubts)
    {
        DirNode* node = table_.Find(doubt.first);
        if (node == nullptr || !(node->flags & kDoubt))
            continue;
        std::string rel;
        const int fd = OpenVerified(doubt.first, rel);
        if (fd >= 0)
        {
            node = table_.Find(doubt.first);
            if (node != nullptr)
                node->flags &= static_cast<uint8_t>(~kDoubt);
            continue;
        }
        if (IsFatal(-fd))
            return -fd;
        node = table_.Find(doubt.first);
        if (node == nullptr)
            continue;
        if (queued && doubt.second < kPendingTries)
        {
            doubts_.emplace_back(doubt.first, doubt.second + 1);
            continue;
        }
        // Out of the tree, or in it under a name no event gave: a walk of
        // the whole tree finds it, or drops it.
        node->flags &= static_cast<uint8_t>(~kDoubt);
        bRescanDue_ = true;
    }

    std::vector<PendingChild> pending;
    pending.swap(pending_);
    int err = 0;
    for (const PendingChild& child : pending)
    {
        err = AddChildTry(child.parentWd, child.name.c_str(), child.bCreated, findings, child.tries);
        if (err != 0)
            break;
    }
    // What waits for a move is tried again at the end of the next batch,
    // even when nothing is queued now: a rename shows in the filesystem a
    // moment before its events are queued, so a parent whose path leads
    // nowhere may be waiting for the move of a directory above it all the
    // same. One whose parent leaves the tree goes with it (AddChildTry).
    // The rest wait only while events are queued: with none left, their
    // parents' own events have the last word.
    if (!queued)
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [](const PendingChild& child) { return !child.bAwaitsMove; }),
                       pending_.end());
    ForgetCachedParent();
    return err;
}

bool DirTree::EventsQueued() const
{
    for (unsigned instance = 0; instance < walker_.Instances(); ++instance)
    {
        int queued = 0;
        if (ioctl(walker_.InstanceFd(instance), FIONREAD, &queued) == 0 && queued > 0)
            return true;
    }
    return false;
}

}  // namespace compat
