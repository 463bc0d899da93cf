// Provides DirTree's setup and upkeep (dir_tree.h): making it, its first walk
// (Build), the walk of the whole tree again (Rescan), the instances it can
// give back, and the drop of a directory's record. Its answer to events is
// in events.cpp.
#include "compat/tree/dir_tree.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "compat/system/limits.h"
#include "compat/system/sys.h"
#include "compat/tree/walk_log.h"

namespace compat {

DirTree::DirTree(int inotifyFd, uint32_t watchMask) : DirTree(&inotifyFd, 1, watchMask) {}

DirTree::DirTree(const int* inotifyFds, unsigned count, uint32_t watchMask)
    : watches_(inotifyFds, count, watchMask), walker_(watches_, table_, denied_)
{
}

int DirTree::Build(const std::string& path, int& rootWd)
{
    listedSinceNs_ = RealNowNs();
    limit_ = UserWatchLimit().value;
    watches_.SetBudget(WatchBudget(limit_, false, 0));
    watches_.SetRoot(path);
    UniqueFd rootFd(OpenDirectoryAt(AT_FDCWD, path.c_str(), true));
    if (!rootFd)
        return errno;
    const int errRoot = walker_.LoadRoot(rootFd.get());
    if (errRoot != 0)
        return errRoot;
    watches_.Settle(walker_.MaySpread());
    // The root keeps its watch whatever the budget: it tells when the
    // tree is gone. Without one, nothing of the tree can be watched.
    WatchKey wd = 0;
    const int errWatch = watches_.Add(rootFd.get(), std::string(), wd);
    if (errWatch != 0)
        return errWatch;

    WalkStart start;
    start.stamp = walker_.NextStamp();
    rootWd_ = wd;
    rootWd = KeyWd(wd);
    DirNode& root = table_.Insert(wd, 0, "", 0);
    root.flags |= kRoot;
    root.stamp = start.stamp;
    start.fd = std::move(rootFd);
    start.wd = wd;
    const int err = walker_.Walk(std::move(start), false);
    if (err == 0)
        SettleBudget(true);
    return err;
}

void DirTree::SettleBudget(bool first)
{
    // Only the first walk's refusal tells what is free: watches given back
    // count against the user for a while after they are removed, and a
    // walk of the whole tree again meets the kernel's count of its own
    // removals.
    if (walker_.TakeRefused() && first)
    {
        // What the kernel left free is what the tree holds now.
        const size_t held = table_.WatchedCount();
        othersHeld_ = limit_ > 0 && static_cast<size_t>(limit_) > held ? static_cast<size_t>(limit_) - held : 0;
        watches_.SetBudget(WatchBudget(limit_, true, held));
    }
    Trim();
    if (table_.UnwatchedCount() > 0)
        table_.KeepChildren();
}

void DirTree::RefusedWhileRunning()
{
    const size_t held = table_.WatchedCount();
    othersHeld_ = limit_ > 0 && static_cast<size_t>(limit_) > held ? static_cast<size_t>(limit_) - held : 0;
    heldWhenRefused_ = std::max<size_t>(held, 1);
}

void DirTree::Trim()
{
    const size_t budget = watches_.Budget();
    if (table_.WatchedCount() <= budget)
        return;
    table_.KeepChildren();
    std::vector<std::pair<size_t, WatchKey>> byDepth;
    table_.ForEachLive([&](WatchKey key, const DirNode& node) {
        if (IsUnwatched(key) || (node.flags & kRoot))
            return;
        size_t depth = 0;
        for (const DirNode* up = &node; up != nullptr && !(up->flags & kRoot) && depth <= table_.Count();
             up = table_.Find(up->Parent()))
            ++depth;
        byDepth.emplace_back(depth, key);
    });
    const size_t excess = std::min(table_.WatchedCount() - budget, byDepth.size());
    std::partial_sort(byDepth.begin(), byDepth.begin() + static_cast<std::ptrdiff_t>(excess), byDepth.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t k = 0; k < excess; ++k)
        Unwatch(byDepth[k].second);
}

void DirTree::Unwatch(WatchKey wd)
{
    if (IsUnwatched(wd) || wd == rootWd_ || table_.Find(wd) == nullptr)
        return;
    const WatchKey key = watches_.NewUnwatchedKey();
    if (!table_.Rekey(wd, key))
        return;
    denied_.Rekey(wd, key);
    if (wd == cachedWd_)
        ForgetCachedParent();
    walker_.ForgetSubvolume(wd);
    for (PendingChild& child : pending_)
        if (child.parentWd == wd)
            child.parentWd = key;
    for (auto& doubt : doubts_)
        if (doubt.first == wd)
            doubt.first = key;
    watches_.Remove(wd);
}

WatchKey DirTree::Promote(WatchKey wd)
{
    if (!IsUnwatched(wd) || table_.Find(wd) == nullptr)
        return 0;
    // Its watch first: where the kernel refuses it (another program took
    // the rest), no watched directory gives its own up for nothing.
    std::string rel;
    int fd = -1;
    if (OpenVerified(wd, rel, fd) != 0)
        return 0;
    WatchKey key = 0;
    const int err = watches_.Add(fd, rel, key);
    ForgetCachedParent();
    if (err == ENOSPC)
        RefusedWhileRunning();
    if (err != 0 || key == 0 || table_.Find(key) != nullptr || !table_.Rekey(wd, key))
    {
        if (key != 0 && table_.Find(key) == nullptr)
            watches_.Remove(key);
        return 0;
    }
    denied_.Rekey(wd, key);
    for (PendingChild& child : pending_)
        if (child.parentWd == wd)
            child.parentWd = key;
    lastChange_[key] = NowNs();
    if (table_.WatchedCount() <= watches_.Budget())
        return key;
    // Past the budget: the watched directory quiet the longest goes to the
    // poll, one that never changed (none in lastChange_) before any that
    // did, the least lately among those.
    WatchKey quiet = 0;
    int64_t quietSince = INT64_MAX;
    table_.ForEachLive([&](WatchKey other, const DirNode& node) {
        if (IsUnwatched(other) || (node.flags & kRoot) || quietSince == INT64_MIN)
            return;
        const auto changed = lastChange_.find(other);
        const int64_t since = changed == lastChange_.end() ? INT64_MIN : changed->second;
        if (since < quietSince)
        {
            quiet = other;
            quietSince = since;
        }
    });
    if (quiet != 0 && quiet != key)
    {
        lastChange_.erase(quiet);
        Unwatch(quiet);
    }
    return key;
}

void DirTree::DropUnwatchedNamed(WatchKey parentWd, const char* name, WatchKey other)
{
    if (table_.UnwatchedCount() == 0 || !table_.KeepsChildren())
        return;
    const size_t nameLength = strlen(name);
    std::vector<WatchKey> named;
    table_.ForEachChild(parentWd, [&](WatchKey child) {
        const DirNode* node = table_.Find(child);
        if (child != other && IsUnwatched(child) && node != nullptr && table_.HasName(*node, name, nameLength))
            named.push_back(child);
    });
    for (const WatchKey child : named)
        DropSubtree(child);
}

bool DirTree::MayGiveBack(unsigned instance) const
{
    int queued = 0;
    return instance < watches_.Instances() && watches_.OpenInstances() > 1 && watches_.InstanceFd(instance) >= 0 &&
           !table_.HoldsAnyIn(instance) && ioctl(watches_.InstanceFd(instance), FIONREAD, &queued) == 0 &&
           queued == 0;
}

int DirTree::Rescan(bool eventsLost)
{
    WalkFindings ignored;
    const int errBatch = EndBatch(ignored);
    if (errBatch != 0)
        return errBatch;
    // The walk finds whatever waited for its parent, and where each
    // directory in doubt is.
    rescanDue_ = false;
    pending_.clear();
    doubts_.clear();
    // The root must still be the directory the watch began with. Where its
    // path no longer leads to it (a lazy unmount) and no event was lost, no
    // path of the tree can be trusted and none walked: the tree goes on
    // with the watches it has.
    UniqueFd rootFd(OpenDirectoryAt(AT_FDCWD, watches_.RootPath().c_str(), true));
    if (!rootFd)
        return IsFatal(errno) ? errno : eventsLost ? ENOENT : 0;
    WatchKey wd = 0;
    const int errWatch = watches_.Add(rootFd.get(), std::string(), wd);
    if (errWatch != 0 || wd != rootWd_)
    {
        if (wd > 0 && table_.Find(wd) == nullptr)
            watches_.Remove(wd);
        return errWatch != 0 && IsFatal(errWatch) ? errWatch : eventsLost ? ENOENT : 0;
    }
    denied_.Clear();
    const int errRoot = walker_.LoadRoot(rootFd.get());
    if (errRoot != 0)
        return errRoot;

    LogWholeTreeWalk(eventsLost);
    WalkStart start;
    const uint32_t stamp = walker_.NextStamp();
    start.stamp = stamp;
    table_.ForEachLive(
        [](WatchKey, DirNode& node) { node.flags &= static_cast<uint8_t>(~(kReattached | kDoubt)); });
    table_.Find(rootWd_)->stamp = stamp;
    start.fd = std::move(rootFd);
    start.wd = rootWd_;
    TreeWalker::UnwatchedByName unwatched;
    if (table_.UnwatchedCount() > 0)
    {
        table_.ForEachLive([&](WatchKey key, const DirNode& node) {
            if (IsUnwatched(key))
                unwatched.emplace(TreeWalker::NameKey(node.Parent(), table_.NameOf(node).c_str(), node.nameLength),
                                  key);
        });
        walker_.KeepUnwatched(&unwatched);
    }
    const int err = walker_.Walk(std::move(start), false);
    walker_.KeepUnwatched(nullptr);
    if (err != 0)
        return err;

    // What the walk did not meet is gone from the tree.
    std::vector<WatchKey> stale;
    table_.ForEachLive([&](WatchKey wdLive, const DirNode& node) {
        if (node.stamp != stamp)
            stale.push_back(wdLive);
    });
    for (WatchKey wdStale : stale)
        Drop(wdStale, true);
    SettleBudget(false);
    return 0;
}

void DirTree::Drop(WatchKey wd, bool removeWatch)
{
    if (!table_.Drop(wd))
        return;
    if (wd == cachedWd_)
        ForgetCachedParent();
    if (!walker_.Subvolumes().empty())
        walker_.ForgetSubvolume(wd);
    if (removeWatch)
        watches_.Remove(wd);
    if (!lastChange_.empty())
        lastChange_.erase(wd);
}

void DirTree::DropSubtree(WatchKey wd)
{
    std::vector<WatchKey> below;
    if (table_.KeepsChildren())
    {
        // Down the children, each directory before those it holds; dropped
        // from the last, each the last of its parent's children.
        below.push_back(wd);
        for (size_t i = 0; i < below.size(); ++i)
            table_.ForEachChild(below[i], [&](WatchKey child) { below.push_back(child); });
    }
    else
    {
        table_.ForEachLive([&](WatchKey key, const DirNode&) {
            if (table_.IsAtOrBelow(key, wd))
                below.push_back(key);
        });
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it)
        Drop(*it, true);
}

}  // namespace compat
