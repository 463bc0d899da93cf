// Provides DirTree's answer to the events of its directories (dir_tree.h); its
// setup and rescan are in dir_tree.cpp. Every way a directory can move is
// handled from this file (the rename cases are tested in
// tests/unit/tree/tree_events_test.cpp):
// - a move within the tree: IN_MOVED_TO in the new parent renames the
//   record and marks it kReattached; the IN_MOVE_SELF that follows finds
//   the mark (AddChildTry, MovedSelf). Over several instances the two come
//   on different queues, in either order: an IN_MOVE_SELF read first puts
//   the directory in doubt, and the IN_MOVED_TO then places it without the
//   mark. The directory keeps its one watch wherever it goes, since its
//   inode picks the instance of its watch (table/watches.h); IN_MOVED_FROM and
//   IN_MOVED_TO need no pairing by cookie;
// - a move into the tree: IN_MOVED_TO of a directory not in the table
//   walks it (AddChildTry);
// - a move out of the tree: IN_MOVED_FROM alone, then IN_MOVE_SELF with no
//   IN_MOVED_TO: the directory is in doubt, and unless its path still leads
//   to it once the events of moves above it are read, the end of the batch
//   has the whole tree walked again (MovedSelf, EndBatch, Rescan in
//   dir_tree.cpp). The same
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
//   another place is placed where it is now (TreeWalker::CommitMovedEntry,
//   in walk/placement.cpp);
// - a directory that becomes readable: IN_ATTRIB of one that was denied
//   walks it as a new one (AttributesChanged);
// - an overflow of any of its queues: events were lost, the whole tree is
//   walked again (Rescan).
#include "compat/tree/dir_tree.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "compat/system/sys.h"
#include "compat/system/unique_fd.h"

namespace compat {

namespace {

// A new directory whose parent's path leads nowhere is tried again at the
// end of each batch of events, this many times at most.
constexpr unsigned kPendingTries = 1000;

}  // namespace

int DirTree::OnEvent(unsigned instance, const struct inotify_event& event, WalkFindings& findings, bool& nameChange)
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
        if ((event.mask & IN_ISDIR) && event.len > 0 && table_.Find(wd) != nullptr)
            return AttributesChanged(wd, event.name, findings);
        if (event.len == 0 && table_.Find(wd) != nullptr)
            return ModeChanged(wd, findings);
        return 0;
    }
    if (!(event.mask & kNameEvents) || event.len == 0)
        return 0;
    if (table_.Find(wd) == nullptr)
        return 0;
    nameChange = true;
    if (table_.UnwatchedCount() > 0)
        lastChange_[wd] = NowNs();
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)))
        return AddChild(wd, event.name, (event.mask & IN_CREATE) != 0, findings);
    if (event.mask & IN_ISDIR)
    {
        // Gone from there: a new directory that waited under that name has
        // an event of its own wherever it went.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const PendingChild& child) {
                                          return child.parentWd == wd && child.name == event.name;
                                      }),
                       pending_.end());
        if ((event.mask & IN_DELETE) && !walker_.Subvolumes().empty())
            DropRemovedSubvolume(wd, event.name);
        if ((event.mask & IN_DELETE) && table_.KeepsChildren())
            DropRemovedChild(wd, event.name);
        // One with no watch gets no IN_MOVE_SELF: it goes now, and where
        // it went, its IN_MOVED_TO walks it again.
        if (event.mask & IN_MOVED_FROM)
            DropUnwatchedNamed(wd, event.name, 0);
    }
    return 0;
}

void DirTree::DropRemovedChild(WatchKey parentWd, const char* name)
{
    // Its own IN_DELETE_SELF and IN_IGNORED come only once the last
    // reference to its dentry goes: a descriptor held on it (the poll's, or
    // another program's) keeps its record, and the poll would then find it
    // gone as a change of its own. The record named so goes now, unless
    // its path still leads to its watch (a walk of the whole tree placed a
    // directory made there again before this event was read).
    const size_t nameLength = strlen(name);
    std::vector<WatchKey> named;
    table_.ForEachChild(parentWd, [&](WatchKey child) {
        const DirNode* node = table_.Find(child);
        if (node != nullptr && table_.HasName(*node, name, nameLength))
            named.push_back(child);
    });
    for (const WatchKey child : named)
    {
        std::string rel;
        int fd = -1;
        const int err = OpenVerified(child, rel, fd);
        if (IsGone(err) || err == ENOSPC)
            DropSubtree(child);
    }
}

int DirTree::AddFound(WatchKey parentWd, const char* name, WalkFindings& findings)
{
    if (table_.Find(parentWd) == nullptr)
        return 0;
    return AddChild(parentWd, name, true, findings);
}

void DirTree::DropRemovedSubvolume(WatchKey parentWd, const char* name)
{
    const size_t nameLength = strlen(name);
    const std::vector<WatchKey> subvolumes = walker_.Subvolumes();
    for (const WatchKey wd : subvolumes)
    {
        const DirNode* node = table_.Find(wd);
        if (node != nullptr && node->Parent() == parentWd && table_.HasName(*node, name, nameLength))
            Drop(wd, true);
    }
}

int DirTree::OpenVerified(WatchKey wd, std::string& rel, int& fd)
{
    fd = -1;
    if (!table_.PathOf(wd, rel))
        return ENOENT;
    if (wd == cachedWd_ && cachedFd_)
    {
        fd = cachedFd_.get();
        return 0;
    }

    const std::string full = watches_.FullPath(rel);
    UniqueFd opened;
    if (full.size() < PATH_MAX)
    {
        opened.reset(OpenDirectoryAt(AT_FDCWD, full.c_str(), rel.empty()));
    }
    else
    {
        // Too long for one call: from the root, a piece at a time.
        opened.reset(OpenDirectoryAt(AT_FDCWD, watches_.RootPath().c_str(), true));
        size_t pos = 0;
        while (opened && pos < rel.size())
        {
            size_t end = rel.size();
            if (end - pos > PATH_MAX / 2)
            {
                end = rel.rfind('/', pos + PATH_MAX / 2);
                if (end == std::string::npos || end <= pos)
                    end = rel.size();
            }
            const std::string piece = rel.substr(pos, end - pos);
            // The next piece's descriptor in place of this one's, with the
            // errno of its open kept.
            opened.reset(OpenDirectoryAt(opened.get(), piece.c_str(), false));
            pos = end + 1;
        }
    }
    if (!opened)
        return errno;

    // A directory with no watch is where its path leads: the poll of its
    // parent finds it gone from there when it is.
    if (IsUnwatched(wd))
    {
        cachedFd_ = std::move(opened);
        cachedWd_ = wd;
        fd = cachedFd_.get();
        return 0;
    }
    // The path leads to the directory only if its watch is the same one,
    // in the instance of that watch.
    WatchKey got = 0;
    const int errWatch = watches_.AddIn(KeyInstance(wd), opened.get(), rel, got);
    if (got != wd)
    {
        if (got > 0 && table_.Find(got) == nullptr)
            watches_.Remove(got);
        return errWatch != 0 ? errWatch : ESTALE;
    }
    cachedFd_ = std::move(opened);
    cachedWd_ = wd;
    fd = cachedFd_.get();
    return 0;
}

int DirTree::AddChild(WatchKey parentWd, const char* name, bool created, WalkFindings& findings)
{
    return AddChildTry(parentWd, name, created, findings, 0);
}

int DirTree::AddChildTry(WatchKey parentWd, const char* name, bool created, WalkFindings& findings,
                         unsigned tries)
{
    if (table_.Find(parentWd) == nullptr)
        return 0;
    std::string rel;
    int parentFd = -1;
    const int errParent = OpenVerified(parentWd, rel, parentFd);
    if (errParent != 0)
        return ParentUnopened(PendingChild{parentWd, name, created, tries + 1, IsGone(errParent)}, errParent,
                              findings);
    const size_t nameLength = strlen(name);
    if (!rel.empty())
        rel.push_back('/');
    rel.append(name, nameLength);
    if (walker_.IsMountPoint(rel))
        return 0;

    UniqueFd fd;
    WatchKey wd = 0;
    bool gone = false;
    const int err = OpenNewChild(parentWd, parentFd, name, rel, fd, wd, gone);
    if (gone && !created && tries < kPendingTries)
    {
        // Moved here and on again: the events of its next move are still
        // to come, and place it. It waits for them (OnEvent drops it when
        // its name leaves; the end of the batch tries it again).
        pending_.push_back(PendingChild{parentWd, name, created, tries + 1, true});
    }
    if (err != 0 || !fd)
        return err;
    WalkStart start;
    start.stamp = walker_.NextStamp();
    if (wd == 0)
    {
        // Out of watches (the budget's, or the kernel's while another
        // program holds them): the poll covers it and all it holds.
        wd = watches_.NewUnwatchedKey();
        table_.KeepChildren();
    }
    // A record of the same name with no watch is of what was there before.
    DropUnwatchedNamed(parentWd, name, wd);
    if (!PlaceNewChild(wd, parentWd, name, nameLength, created, start.stamp))
        return 0;
    if (created)
    {
        start.findings = &findings;
        start.listLeaves = findings.wantFiles;
    }
    start.fd = std::move(fd);
    start.wd = wd;
    start.rel = rel;
    const int errWalk = walker_.Walk(std::move(start), true);
    if (walker_.TakeRefused())
        RefusedWhileRunning();
    return errWalk;
}

int DirTree::ParentUnopened(const PendingChild& child, int err, WalkFindings& findings)
{
    if (IsFatal(err))
        return err;
    // A directory above it may not be searched: the change of its mode
    // that lets this user in brings the new one in too.
    if (IsDenied(err))
        denied_.Add(child.parentWd, child.name.c_str(), child.name.size());
    // Its path as the table has it leads nowhere now: a directory above
    // it moved, and the event that says so is still to be read. Once
    // it is, the parent opens again; if it never does, only a walk of
    // the whole tree can tell where the new directory is.
    if (child.tries <= kPendingTries)
    {
        pending_.push_back(child);
    }
    else if (child.awaitsMove)
    {
        // The walk alone finds it, with whatever was made in it before
        // its watch: that may be a change of either kind.
        rescanDue_ = true;
        findings.sawDirectory = true;
        findings.sawFile = findings.wantFiles;
    }
    return 0;
}

int DirTree::OpenNewChild(WatchKey parentWd, int parentFd, const char* name, const std::string& rel, UniqueFd& fd,
                          WatchKey& wd, bool& gone)
{
    const size_t nameLength = strlen(name);
    fd.reset(OpenDirectoryAt(parentFd, name, false));
    if (!fd)
    {
        const int err = errno;
        if (IsDenied(err))
            denied_.Add(parentWd, name, nameLength);
        gone = IsGone(err);
        return IsFatal(err) ? err : 0;
    }
    int errFilesystem = 0;
    if (walker_.IsOtherFilesystem(fd.get(), errFilesystem))
    {
        fd.reset();
        return errFilesystem;  // 0: another filesystem mounted there
    }
    // Past the budget it gets none; where the kernel refuses one (another
    // program took the rest), none either: the poll covers it.
    const int errWatch =
        table_.WatchedCount() >= watches_.Budget() ? 0 : watches_.Add(fd.get(), rel, wd);
    if (errWatch == ENOSPC)
        RefusedWhileRunning();
    if (errWatch != 0 && errWatch != ENOSPC)
    {
        fd.reset();
        if (IsDenied(errWatch))
            denied_.Add(parentWd, name, nameLength);
        return IsFatal(errWatch) ? errWatch : 0;
    }
    return 0;
}

bool DirTree::PlaceNewChild(WatchKey wd, WatchKey parentWd, const char* name, size_t nameLength, bool created,
                            uint32_t stamp)
{
    DirNode* node = table_.Find(wd);
    if (node != nullptr && (node->flags & kRoot))
        return false;  // the root cannot move into its own tree; nothing to place
    if (node != nullptr)
    {
        // Renamed within the tree, or already met by the listing of a
        // new parent: its watches are complete, unless it was never
        // listed through its own watch. In doubt, its IN_MOVE_SELF came
        // first (on the queue of another instance): none is due.
        const bool selfSeen = (node->flags & kDoubt) != 0;
        table_.Rename(*node, parentWd, name, nameLength);
        if (!created && !selfSeen)
            node->flags |= kReattached;
        if (!(node->flags & kUnlisted))
            return false;
    }
    else
    {
        node = &table_.Insert(wd, parentWd, name, nameLength);
    }
    node->stamp = stamp;
    return true;
}

int DirTree::AttributesChanged(WatchKey parentWd, const char* name, WalkFindings& findings)
{
    // What it holds was made before its watch, like in a new one.
    if (denied_.Take(parentWd, name))
        return AddChild(parentWd, name, true, findings);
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
    cachedFd_.reset();
    cachedWd_ = 0;
}

// Forgets the parent cached during a batch as the end of the batch begins,
// and again whichever way it returns: no descriptor of the tree stays open
// between calls.
class DirTree::CachedParentScope {
public:
    explicit CachedParentScope(DirTree& tree) : tree_(tree) { tree_.ForgetCachedParent(); }
    CachedParentScope(const CachedParentScope&) = delete;
    CachedParentScope& operator=(const CachedParentScope&) = delete;
    ~CachedParentScope() { tree_.ForgetCachedParent(); }

private:
    DirTree& tree_;
};

int DirTree::EndBatch(WalkFindings& findings)
{
    const CachedParentScope cachedParent(*this);
    // Whether events are still queued: a path that leads nowhere may only
    // be waiting for one of them. Asked only when there is such a path.
    const bool queued = (!doubts_.empty() || !pending_.empty()) && EventsQueued();
    // The new directories waiting for their parent's path first: one of
    // them may hold a directory in doubt, moved into it before its watch
    // was there, and its walk places that one where it is.
    const int errRetry = RetryWaiting(findings);
    if (errRetry != 0)
        return errRetry;
    const int errDoubts = DecideDoubts(queued);
    if (errDoubts != 0)
        return errDoubts;
    KeepWaiting(queued);
    return 0;
}

int DirTree::RetryWaiting(WalkFindings& findings)
{
    std::vector<PendingChild> retried;
    retried.swap(pending_);
    for (const PendingChild& child : retried)
    {
        const int err = AddChildTry(child.parentWd, child.name.c_str(), child.created, findings, child.tries);
        if (err != 0)
            return err;
    }
    return 0;
}

bool DirTree::PlacementDue(WatchKey doubt) const
{
    // A directory moved where its path leads nowhere yet (its new parent's
    // path, or its new name, awaits a move) waits among the pending: until
    // it is placed, a directory in doubt may be that one, and waits too,
    // unless that one's place hangs on the doubt's own.
    return std::any_of(pending_.begin(), pending_.end(), [&](const PendingChild& child) {
        return child.awaitsMove && !child.created && !table_.IsAtOrBelow(child.parentWd, doubt);
    });
}

int DirTree::DecideDoubts(bool queued)
{
    std::vector<std::pair<WatchKey, unsigned>> deciding;
    deciding.swap(doubts_);
    for (const std::pair<WatchKey, unsigned>& doubt : deciding)
    {
        DirNode* node = table_.Find(doubt.first);
        if (node == nullptr || !(node->flags & kDoubt))
            continue;
        std::string rel;
        int fd = -1;
        const int err = OpenVerified(doubt.first, rel, fd);
        if (err == 0)
        {
            node = table_.Find(doubt.first);
            if (node != nullptr)
                node->flags &= static_cast<uint8_t>(~kDoubt);
            continue;
        }
        if (IsFatal(err))
            return err;
        node = table_.Find(doubt.first);
        if (node == nullptr)
            continue;
        if ((queued || PlacementDue(doubt.first)) && doubt.second < kPendingTries)
        {
            doubts_.emplace_back(doubt.first, doubt.second + 1);
            continue;
        }
        // Out of the tree, or in it under a name no event gave: a walk of
        // the whole tree finds it, or drops it.
        node->flags &= static_cast<uint8_t>(~kDoubt);
        rescanDue_ = true;
    }
    return 0;
}

void DirTree::KeepWaiting(bool queued)
{
    // What waits for a move is tried again at the end of the next batch,
    // even when nothing is queued now: a rename shows in the filesystem a
    // moment before its events are queued, so a parent whose path leads
    // nowhere may be waiting for the move of a directory above it all the
    // same. One whose parent the table no longer holds (a walk of the whole
    // tree dropped it) goes with it: AddChildTry finds no record to add to.
    // The rest wait only while events are queued: with none left, their
    // parents' own events have the last word.
    if (!queued)
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [](const PendingChild& child) { return !child.awaitsMove; }),
                       pending_.end());
}

bool DirTree::EventsQueued() const
{
    for (unsigned instance = 0; instance < watches_.Instances(); ++instance)
    {
        int queued = 0;
        if (ioctl(watches_.InstanceFd(instance), FIONREAD, &queued) == 0 && queued > 0)
            return true;
    }
    return false;
}

}  // namespace compat
