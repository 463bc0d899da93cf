// Provides the inotify backend of a change notification: the watch of a
// directory, or of a tree (tree.h) on an instance of its own, the reading
// of its queue and the dispatch of the tree's events to the tree.
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "compat/backends.h"
#include "compat/limits.h"
#include "compat/tree.h"

namespace compat {

namespace {

// Over inotify: its own instance, the root's watch and, for a subtree, the
// tree of watched directories.
class InotifyBackend : public Backend {
public:
    bool Drain(Notification& n) override;
    size_t NeededWatches() const override { return tree ? tree->NeededWatches() : 0; }

    int rootWd = 0;
    std::unique_ptr<DirTree> tree;

private:
    void ProcessEvent(Notification& n, const struct inotify_event& event, bool& bRescan);
};

// A walk that a change set off (a new directory, one that became readable,
// the end of a batch): a failure ends the watch, and what it found already
// there is a change when it is of the watched kind.
template <typename Walk>
void WalkForChange(Notification& n, Walk walk)
{
    WalkFindings findings;
    findings.bWantFiles = Matches(n, false);
    const int err = walk(findings);
    if (err != 0)
        Fail(n, Win32FromErrno(err));
    else if ((findings.bSawFile && Matches(n, false)) || (findings.bSawDirectory && Matches(n, true)))
        n.bSignalled = true;
}

void InotifyBackend::ProcessEvent(Notification& n, const struct inotify_event& event, bool& bRescan)
{
    if (event.mask & IN_Q_OVERFLOW)
    {
        // Changes were lost: that is a change, and the tree may lack
        // directories made meanwhile.
        n.bSignalled = true;
        if (tree)
            bRescan = true;
        return;
    }
    if (event.mask & IN_UNMOUNT)
    {
        // Only the filesystem of the root is watched: it is gone.
        Fail(n, ERROR_DEV_NOT_EXIST);
        return;
    }
    if (event.wd == rootWd && (event.mask & (IN_DELETE_SELF | IN_IGNORED)))
    {
        Fail(n, ERROR_FILE_NOT_FOUND);
        return;
    }
    if (tree)
    {
        // The tree's own answer (tree_events.cpp).
        bool bNameChange = false;
        WalkForChange(n, [&](WalkFindings& findings) { return tree->OnEvent(event, findings, bNameChange); });
        if (bNameChange && Matches(n, (event.mask & IN_ISDIR) != 0))
            n.bSignalled = true;
        return;
    }
    if (!(event.mask & kNameEvents) || event.len == 0 || (event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_ATTRIB)))
        return;
    if (event.wd != rootWd)
        return;
    if (Matches(n, (event.mask & IN_ISDIR) != 0))
        n.bSignalled = true;
}

bool InotifyBackend::Drain(Notification& n)
{
    bool bRescan = false;
    const bool bRead = ReadQueue(n, queues[0], kLongestInotifyEvent, [&](size_t cb) {
        const bool bEndsOnMoveFrom = ForEachInotifyEvent(n.events, cb, [&](const struct inotify_event& event) {
            if (n.failure == ERROR_SUCCESS)
                ProcessEvent(n, event, bRescan);
        });
        return bEndsOnMoveFrom && n.bSignalled;
    });
    if (tree && n.failure == ERROR_SUCCESS)
    {
        WalkForChange(n, [this](WalkFindings& findings) { return tree->EndBatch(findings); });
        if ((bRescan || tree->RescanDue()) && n.failure == ERROR_SUCCESS)
        {
            const int err = tree->Rescan(bRescan);
            if (err != 0)
                Fail(n, Win32FromErrno(err));
        }
    }
    return bRead;
}

}  // namespace

int NewInotifyInstance(DWORD& code)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
    {
        code = InstanceFailure(errno);
        if (code == ERROR_NOT_ENOUGH_QUOTA)
            TellInstanceShortage();
    }
    return fd;
}

DWORD WatchWithInotify(Notification& n, const std::string& path, bool bSubtree)
{
    auto backend = std::make_unique<InotifyBackend>();
    DWORD code = ERROR_SUCCESS;
    const int fd = NewInotifyInstance(code);
    if (fd < 0)
        return code;
    backend->queues[0] = fd;
    InotifyBackend& inotify = *backend;
    n.backend = std::move(backend);
    if (bSubtree)
    {
        inotify.tree = std::make_unique<DirTree>(fd, kTreeMask);
        const int err = inotify.tree->Build(path, inotify.rootWd);
        if (err != 0)
        {
            if (err == ENOSPC)
                TellWatchShortage(inotify.tree->NeededWatches(), true, fd);
            return Win32FromPathErrno(err, path, true);
        }
    }
    else
    {
        inotify.rootWd = inotify_add_watch(fd, path.c_str(), kDirectoryMask);
        if (inotify.rootWd < 0)
        {
            const int err = errno;
            if (err == ENOSPC)
                TellWatchShortage(1, false, fd);
            return Win32FromPathErrno(err, path, true);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace compat
