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

DirTree::DirTree(const int* lpInotifyFds, unsigned count, uint32_t watchMask)
    : watches_(lpInotifyFds, count, watchMask), walker_(watches_, table_, denied_)
{
}

DirTree::~DirTree()
{
    CloseFd(cachedFd_);
}

int DirTree::Build(const std::string& path, int& rootWd)
{
    watches_.SetRoot(path);
    const int rootFd = OpenDirectoryAt(AT_FDCWD, path.c_str(), true);
    if (rootFd < 0)
        return errno;
    const int errRoot = walker_.LoadRoot(rootFd);
    if (errRoot != 0)
    {
        CloseFd(rootFd);
        return errRoot;
    }
    watches_.Settle(walker_.MaySpread());
    WatchKey wd = 0;
    const int errWatch = watches_.Add(rootFd, std::string(), wd);
    if (errWatch != 0 && errWatch != ENOSPC)
    {
        CloseFd(rootFd);
        return errWatch;
    }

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
    start.fd = rootFd;
    start.wd = wd;
    return walker_.Walk(start, false);
}

bool DirTree::MayGiveBack(unsigned instance) const
{
    int queued = 0;
    return instance < watches_.Instances() && watches_.OpenInstances() > 1 && watches_.InstanceFd(instance) >= 0 &&
           !table_.HoldsAnyIn(instance) && ioctl(watches_.InstanceFd(instance), FIONREAD, &queued) == 0 &&
           queued == 0;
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
    const int rootFd = OpenDirectoryAt(AT_FDCWD, watches_.RootPath().c_str(), true);
    if (rootFd < 0)
        return IsFatal(errno) ? errno : bEventsLost ? ENOENT : 0;
    WatchKey wd = 0;
    const int errWatch = watches_.Add(rootFd, std::string(), wd);
    if (errWatch != 0 || wd != rootWd_)
    {
        if (wd > 0 && table_.Find(wd) == nullptr)
            watches_.Remove(wd);
        CloseFd(rootFd);
        return errWatch != 0 && IsFatal(errWatch) ? errWatch : bEventsLost ? ENOENT : 0;
    }
    denied_.Clear();
    const int errRoot = walker_.LoadRoot(rootFd);
    if (errRoot != 0)
    {
        CloseFd(rootFd);
        return errRoot;
    }

    LogWholeTreeWalk(bEventsLost);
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
    if (!walker_.Subvolumes().empty())
        walker_.ForgetSubvolume(wd);
    if (bRemoveWatch)
        watches_.Remove(wd);
}

void DirTree::DropSubtree(WatchKey wd)
{
    std::vector<WatchKey> below;
    table_.ForEachLive([&](WatchKey key, const DirNode&) {
        if (table_.IsAtOrBelow(key, wd))
            below.push_back(key);
    });
    for (WatchKey key : below)
        Drop(key, true);
}

}  // namespace compat
