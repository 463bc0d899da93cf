// Provides a walk's visit of one directory (TreeWalker::Visit), as named
// steps in their order: Open it (or rewind the start), EnterWorkingDirectory,
// ConfirmWatch (the directory listed is the one watched), List it, and for
// the subdirectories of each read of the listing MeetAll, which meets first
// those whose instance no other thread is adding into; MeetSubdirectory: its
// watch first, then its stat (StatAfterWatch). What a visit finds goes into
// a fresh VisitFindings, which placement.cpp commits to the table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "compat/walk/walker.h"
#include "compat/walk/parts.h"

namespace compat {

namespace {

// An instance's gate, taken by a thread while it adds a watch into the
// instance, unless it is not to be used (one instance: nothing else to do
// meanwhile; a thread whose other subdirectories all wait).
class InstanceGate {
public:
    InstanceGate(std::atomic<bool>& bTaken, bool bUsed, bool bLooksTaken)
        : bTaken_(bTaken), bUsed_(bUsed), bLooksTaken_(bLooksTaken)
    {
    }
    InstanceGate(const InstanceGate&) = delete;
    InstanceGate& operator=(const InstanceGate&) = delete;
    ~InstanceGate() { Close(); }

    // Whether the gate is this thread's now (or not used).
    bool Open()
    {
        bHeld_ = !bUsed_ || (!bLooksTaken_ && !bTaken_.load(std::memory_order_relaxed) &&
                             !bTaken_.exchange(true, std::memory_order_acquire));
        return bHeld_;
    }
    void Close()
    {
        if (bHeld_ && bUsed_)
            bTaken_.store(false, std::memory_order_release);
        bHeld_ = false;
    }

private:
    std::atomic<bool>& bTaken_;
    const bool bUsed_;
    const bool bLooksTaken_;
    bool bHeld_ = false;
};

bool IsDotOrDotDot(const char* lpName)
{
    return lpName[0] == '.' && (lpName[1] == '\0' || (lpName[1] == '.' && lpName[2] == '\0'));
}

}  // namespace

void TreeWalker::Visit(Job& job, WalkItem& item, VisitFindings& found, WorkerBuffers& buffers, WatchMethod method)
{
    bool bCountOnly = job.settings.bNoSpace.load(std::memory_order_relaxed);
    const DirRef* dir = Open(job, item, found);
    if (dir == nullptr || !EnterWorkingDirectory(*dir, found, method) ||
        !ConfirmWatch(item, *dir, found, method, bCountOnly))
        return;
    if (filesystem_->bSubvolumes)
    {
        // The root of a btrfs subvolume has inode number 256
        // (BTRFS_FIRST_FREE_OBJECTID), whatever the subvolume.
        struct stat st;
        found.bSubvolume = fstat(dir->fd, &st) == 0 && st.st_ino == 256;
    }
    List(job, *dir, found, buffers, method, bCountOnly);
}

TreeWalker::DirRef* TreeWalker::Open(Job& job, WalkItem& item, VisitFindings& found)
{
    if (item.self != nullptr)
    {
        // A walk's first directory was opened before its watch was added.
        // Some filesystems (btrfs) list through a descriptor only what was
        // there when it was opened, until it is rewound: rewound now, the
        // listing holds everything made before the watch.
        lseek(item.self->fd, 0, SEEK_SET);
        return item.self;
    }
    const int fd = OpenChild(job, *item.parent, item.name);
    if (fd < 0)
    {
        // Gone or replaced since it was watched: its parent's events
        // tell what became of it. It stays unlisted, as one that may
        // not be read does.
        if (IsFatal(errno))
            ThrowFailure(errno);
        found.bDenied = IsDenied(errno);
        return nullptr;
    }
    DirRef* dir = nullptr;
    try
    {
        std::string rel;
        if (job.settings.bPaths || item.bMountBelow)
            rel = JoinRel(item.parent->rel, item.name.c_str());
        dir = new DirRef{item.parent, fd, item.wd, item.parent->depth + 1, 1, item.bMountBelow, item.name,
                         std::move(rel)};
    }
    catch (const std::bad_alloc&)
    {
        // No memory for its record: closed again, the visit can be made
        // again (by another thread, where that one gives up).
        close(fd);
        job.openFds.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    // The parent's reference passes to dir.
    item.parent = nullptr;
    item.self = dir;
    return dir;
}

int TreeWalker::OpenChild(Job& job, const DirRef& parent, const std::string& name)
{
    int fd;
    if (parent.fd >= 0)
    {
        fd = OpenDirectoryAt(parent.fd, name.c_str(), false);
    }
    else
    {
        // Through the nearest directory that kept its descriptor: the start
        // of the walk always does.
        std::string rel = name;
        const DirRef* anchor = &parent;
        while (anchor->fd < 0)
        {
            rel = anchor->name + "/" + rel;
            anchor = anchor->parent;
        }
        fd = OpenDirectoryAt(anchor->fd, rel.c_str(), false);
    }
    if (fd >= 0)
        job.openFds.fetch_add(1, std::memory_order_relaxed);
    return fd;
}

bool TreeWalker::EnterWorkingDirectory(const DirRef& dir, VisitFindings& found, WatchMethod method)
{
    if (method != WatchMethod::kWorkingDirectory || fchdir(dir.fd) == 0)
        return true;
    // No search permission: nothing below it can be looked up.
    if (IsFatal(errno))
        ThrowFailure(errno);
    found.bDenied = true;
    return false;
}

bool TreeWalker::ConfirmWatch(const WalkItem& item, const DirRef& dir, VisitFindings& found, WatchMethod method,
                              bool& bCountOnly)
{
    if (item.wd == 0 || dir.depth == 0 || bCountOnly)
        return true;
    // Its watch came by name: this makes sure the directory listed is the
    // one watched. It is where the name led, just after the watch was added,
    // to this same directory, settled since before the walk (identity).
    if (item.identity.inode != 0)
    {
        struct stat st;
        if (fstat(dir.fd, &st) == 0 && st.st_ino == item.identity.inode && st.st_dev == item.identity.device)
            return true;
    }
    const unsigned instance = KeyInstance(item.wd);
    WatchKey wd = 0;
    int err = watches_.AddSelf(instance, method, dir.fd, dir.rel, wd);
    if (err == 0 && wd != item.wd && watches_.Instances() > 1 && watches_.PlaceFd(dir.fd) != instance)
    {
        // Its name led to another directory, which belongs in another
        // instance: its watch goes there.
        found.foreign.push_back(wd);
        err = watches_.AddSelf(watches_.PlaceFd(dir.fd), method, dir.fd, dir.rel, wd);
    }
    if (err == ENOSPC)
    {
        found.bNoSpace = true;
        bCountOnly = true;
        return true;
    }
    if (err != 0)
    {
        if (IsFatal(err))
            ThrowFailure(err);
        found.bDenied = IsDenied(err);
        return false;
    }
    found.wdSelf = wd;
    return true;
}

void TreeWalker::List(Job& job, const DirRef& dir, VisitFindings& found, WorkerBuffers& buffers,
                      WatchMethod method, bool& bCountOnly)
{
    for (;;)
    {
        const ssize_t cb = getdents64(dir.fd, buffers.listing.get(), kListingBytes);
        if (cb == 0)
            break;
        if (cb < 0)
        {
            if (errno == EINTR)
                continue;
            if (IsFatal(errno))
                ThrowFailure(errno);
            return;
        }
        for (ssize_t pos = 0; pos < cb;)
        {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffers.listing.get() + pos);
            pos += entry->d_reclen;
            const char* lpName = entry->d_name;
            if (IsDotOrDotDot(lpName))
                continue;
            unsigned char type = entry->d_type;
            uint64_t ino = entry->d_ino;
            if (type == DT_UNKNOWN)
            {
                struct stat st;
                if (fstatat(dir.fd, lpName, &st, AT_SYMLINK_NOFOLLOW) != 0)
                {
                    if (IsFatal(errno))
                        ThrowFailure(errno);
                    continue;  // gone: its parent's events tell
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                ino = st.st_ino;
            }
            if (type != DT_DIR)
            {
                found.bSawFile = true;
                continue;
            }
            found.bSawDirectory = true;
            buffers.met.push_back(Subdirectory{lpName, ino});
        }
        // Before the next read, which overwrites the names.
        MeetAll(job, dir, found, buffers, method, bCountOnly);
    }
    found.bListed = true;
}

void TreeWalker::MeetAll(Job& job, const DirRef& dir, VisitFindings& found, WorkerBuffers& buffers,
                         WatchMethod method, bool& bCountOnly)
{
    std::vector<Subdirectory>& met = buffers.met;
    while (!met.empty())
    {
        // Those whose instance another thread is adding into wait for the
        // next round; when every one waits, the last waits its turn.
        size_t kept = 0;
        for (const Subdirectory& sub : met)
            if (!MeetSubdirectory(job, dir, sub, found, buffers, method, bCountOnly, false))
                met[kept++] = sub;
        if (kept == met.size())
        {
            MeetSubdirectory(job, dir, met.back(), found, buffers, method, bCountOnly, true);
            --kept;
        }
        met.resize(kept);
    }
}

bool TreeWalker::MeetSubdirectory(Job& job, const DirRef& dir, const Subdirectory& met, VisitFindings& found,
                                  WorkerBuffers& buffers, WatchMethod method, bool& bCountOnly, bool bWait)
{
    const char* lpName = met.lpName;
    bool bMountBelow = false;
    if (dir.bMountBelow)
    {
        const std::string rel = JoinRel(dir.rel, lpName);
        if (mounts_.IsMountPoint(rel))
            return true;
        bMountBelow = mounts_.HasMountBelow(rel);
    }
    WatchKey wd = 0;
    const unsigned instance = watches_.Place(met.ino);
    if (!bCountOnly)
    {
        InstanceGate gate(job.gates[instance].bTaken, watches_.Instances() > 1 && !bWait, job.settings.bGatesTaken);
        if (!gate.Open())
            return false;
        const int err = watches_.AddChild(instance, method, dir.fd, dir.rel, lpName, buffers.path, wd);
        gate.Close();
        if (err == ENOSPC)
        {
            found.bNoSpace = true;
            bCountOnly = true;
        }
        else if (err != 0)
        {
            if (IsFatal(err))
                ThrowFailure(err);
            if (IsDenied(err))
                found.denied.emplace_back(lpName);
            return true;  // gone, replaced or unreadable: skipped
        }
    }
    bool bLeaf = false;
    DirIdentity identity;
    // Spread over instances, every entry is checked to be in the instance
    // its inode picks.
    if (bCountsLinks_ || !haveMountTable_ || watches_.Instances() > 1)
    {
        uint64_t links = 0;
        if (!StatAfterWatch(dir, method, lpName, instance, wd, found, links, job.settings.settledBeforeNs, identity))
            return true;
        bLeaf = bCountsLinks_ && links == 2 && !job.settings.bListLeaves;
    }
    if (wd == 0)
        ++found.unwatched;
    const size_t cbName = strlen(lpName);
    found.entries.push_back(VisitFindings::Entry{wd, identity, static_cast<uint32_t>(found.names.size()),
                                                 static_cast<uint16_t>(cbName), bLeaf, bMountBelow});
    found.names.insert(found.names.end(), lpName, lpName + cbName);
    return true;
}

bool TreeWalker::StatAfterWatch(const DirRef& dir, WatchMethod method, const char* lpName, unsigned instance,
                                WatchKey wd, VisitFindings& found, uint64_t& links, int64_t settledBeforeNs,
                                DirIdentity& identity) const
{
    // After the watch, so that a subdirectory made since the listing either
    // counts here or is an event of that watch.
    EntryStat st;
    // In the thread's working directory where it is the directory: the
    // descriptor, which the threads opening its subdirectories share, is
    // not looked up again.
    const int dirFd = method == WatchMethod::kWorkingDirectory ? AT_FDCWD : dir.fd;
    const int err = StatEntry(dirFd, lpName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, st);
    if (err != 0 && IsFatal(err))
        ThrowFailure(err);
    if (err != 0 || !S_ISDIR(st.mode))
        return false;  // gone or replaced: its parent's events tell
    // By the mount id where the kernel gives it, else by the device (which
    // a bind mount of the same filesystem shares: that one is the same
    // volume anyway).
    const bool bOtherMount =
        rootMountId_ != 0 && st.mountId != 0 ? st.mountId != rootMountId_ : st.device != rootDevice_;
    // Replaced since the listing by a directory that belongs in another
    // instance: its parent's events tell.
    const bool bElsewhere = watches_.Instances() > 1 && watches_.Place(st.inode) != instance;
    if (bOtherMount || bElsewhere)
    {
        // A mount made since the table was read, or the above.
        if (wd > 0)
            found.foreign.push_back(wd);
        return false;
    }
    links = st.links;
    // Its watch is that of the directory stated only if the name did not
    // change between the two: a directory that came under it meanwhile was
    // moved or made while the walk ran, which changed its status time.
    if (st.changedNs >= 0 && st.changedNs < settledBeforeNs)
        identity = DirIdentity{st.device, st.inode};
    return true;
}

}  // namespace compat
