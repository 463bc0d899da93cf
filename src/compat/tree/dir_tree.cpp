// Provides DirTree's setup and upkeep (dir_tree.h): making it, its first walk
// (Build), the walk of the whole tree again (Rescan), the instances it can
// give back, and the drop of a directory's record. Its answer to events is
// in events.cpp.
#include "compat/tree/dir_tree.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>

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
    watches_.SetRoot(path);
    UniqueFd rootFd(OpenDirectoryAt(AT_FDCWD, path.c_str(), true));
    if (!rootFd)
        return errno;
    const int errRoot = walker_.LoadRoot(rootFd.get());
    if (errRoot != 0)
        return errRoot;
    watches_.Settle(walker_.MaySpread());
    WatchKey wd = 0;
    const int errWatch = watches_.Add(rootFd.get(), std::string(), wd);
    if (errWatch != 0 && errWatch != ENOSPC)
        return errWatch;

    WalkStart start;
    start.stamp = walker_.NextStamp();
    if (wd != 0)
    {
        rootWd_ = wd;
        rootWd = KeyWd(wd);
        DirNode& root = table_.Insert(wd, 0, "", 0);
        root.flags |= kRoot;
        root.stamp = start.stamp;
    }
    start.fd = std::move(rootFd);
    start.wd = wd;
    return walker_.Walk(std::move(start), false);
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
    const int err = walker_.Walk(std::move(start), false);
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
