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
    InstanceGate(std::atomic<bool>& taken, bool used, bool looksTaken)
        : taken_(taken), used_(used), looksTaken_(looksTaken)
    {
    }
    InstanceGate(const InstanceGate&) = delete;
    InstanceGate& operator=(const InstanceGate&) = delete;
    ~InstanceGate() { Close(); }

    // Whether the gate is this thread's now (or not used).
    bool Open()
    {
        held_ = !used_ || (!looksTaken_ && !taken_.load(std::memory_order_relaxed) &&
                           !taken_.exchange(true, std::memory_order_acquire));
        return held_;
    }
    void Close()
    {
        if (held_ && used_)
            taken_.store(false, std::memory_order_release);
        held_ = false;
    }

private:
    std::atomic<bool>& taken_;
    const bool used_;
    const bool looksTaken_;
    bool held_ = false;
};

bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// Whether err, a failure to open, enter or list a directory at depth (the
// walk's start at 0), ends the watch: not where the kernel refuses that one
// directory (IsRefused), unless it is the tree's root.
bool TreeWalker::EndsWatch(const RunningWalk& walk, uint32_t depth, int err)
{
    return IsFatal(err) && !(IsRefused(err) && !(depth == 0 && walk.settings.fromRoot));
}

void TreeWalker::Visit(RunningWalk& walk, WalkItem& item, VisitFindings& found, WorkerBuffers& buffers,
                       WatchMethod method)
{
    bool countOnly = walk.settings.noSpace.load(std::memory_order_relaxed);
    const DirRef* dir = Open(walk, item, found);
    if (dir == nullptr || !EnterWorkingDirectory(walk, *dir, found, method) ||
        !ConfirmWatch(item, *dir, found, method, countOnly))
        return;
    if (filesystem_->subvolumes)
    {
        // The root of a btrfs subvolume has inode number 256
        // (BTRFS_FIRST_FREE_OBJECTID), whatever the subvolume.
        struct stat st;
        found.subvolume = fstat(dir->fd.get(), &st) == 0 && st.st_ino == 256;
    }
    List(walk, *dir, found, buffers, method, countOnly);
}

TreeWalker::DirRef* TreeWalker::Open(RunningWalk& walk, WalkItem& item, VisitFindings& found)
{
    if (item.self != nullptr)
    {
        // A walk's first directory was opened before its watch was added.
        // Some filesystems (btrfs) list through a descriptor only what was
        // there when it was opened, until it is rewound: rewound now, the
        // listing holds everything made before the watch.
        lseek(item.self->fd.get(), 0, SEEK_SET);
        return item.self;
    }
    UniqueFd fd = OpenChild(walk, *item.parent, item.name);
    if (!fd)
    {
        // Gone or replaced since it was watched: its parent's events
        // tell what became of it. It stays unlisted, as one that may
        // not be read, or that the kernel will not open, does.
        if (EndsWatch(walk, item.parent->depth + 1, errno))
            ThrowFailure(errno);
        found.selfDenied = IsDenied(errno);
        return nullptr;
    }
    DirRef* dir = nullptr;
    try
    {
        std::string rel;
        if (walk.settings.keepPaths || item.mountBelow)
            rel = JoinRel(item.parent->rel, item.name.c_str());
        dir = new DirRef{item.parent, std::move(fd), item.wd, item.parent->depth + 1, 1, item.mountBelow, item.name,
                         std::move(rel)};
    }
    catch (const std::bad_alloc&)
    {
        // No memory for its record: its descriptor closes on the way out,
        // and the visit can be made again (by another thread, where that one
        // gives up).
        walk.openFds.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    // The parent's reference passes to dir.
    item.parent = nullptr;
    item.self = dir;
    return dir;
}

UniqueFd TreeWalker::OpenChild(RunningWalk& walk, const DirRef& parent, const std::string& name)
{
    UniqueFd fd;
    if (parent.fd)
    {
        fd.reset(OpenDirectoryAt(parent.fd.get(), name.c_str(), false));
    }
    else
    {
        // Through the nearest directory that kept its descriptor: the start
        // of the walk always does.
        std::string rel = name;
        const DirRef* anchor = &parent;
        while (!anchor->fd)
        {
            rel = anchor->name + "/" + rel;
            anchor = anchor->parent;
        }
        fd.reset(OpenDirectoryAt(anchor->fd.get(), rel.c_str(), false));
    }
    if (fd)
        walk.openFds.fetch_add(1, std::memory_order_relaxed);
    return fd;
}

bool TreeWalker::EnterWorkingDirectory(const RunningWalk& walk, const DirRef& dir, VisitFindings& found,
                                       WatchMethod method)
{
    if (method != WatchMethod::kWorkingDirectory || fchdir(dir.fd.get()) == 0)
        return true;
    // No search permission: nothing below it can be looked up.
    if (EndsWatch(walk, dir.depth, errno))
        ThrowFailure(errno);
    found.selfDenied = IsDenied(errno);
    return false;
}

bool TreeWalker::ConfirmWatch(const WalkItem& item, const DirRef& dir, VisitFindings& found, WatchMethod method,
                              bool& countOnly)
{
    // A directory with no watch has none to confirm.
    if (item.wd == 0 || IsUnwatched(item.wd) || dir.depth == 0)
        return true;
    // Its watch came by name: this makes sure the directory listed is the
    // one watched. It is where the name led, just after the watch was added,
    // to this same directory, settled since before the walk (identity).
    if (item.identity.inode != 0)
    {
        struct stat st;
        if (fstat(dir.fd.get(), &st) == 0 && st.st_ino == item.identity.inode && st.st_dev == item.identity.device)
            return true;
    }
    const unsigned instance = KeyInstance(item.wd);
    WatchKey wd = 0;
    int err = watches_.AddSelf(instance, method, dir.fd.get(), dir.rel, wd);
    if (err == 0 && wd != item.wd && watches_.Instances() > 1 && watches_.PlaceFd(dir.fd.get()) != instance)
    {
        // Its name led to another directory, which belongs in another
        // instance: its watch goes there.
        found.foreign.push_back(wd);
        err = watches_.AddSelf(watches_.PlaceFd(dir.fd.get()), method, dir.fd.get(), dir.rel, wd);
    }
    if (err == ENOSPC)
    {
        // Its watch stands: the directories below get none.
        found.noSpace = true;
        found.refusedByKernel = true;
        countOnly = true;
        return true;
    }
    if (err != 0)
    {
        if (IsFatal(err))
            ThrowFailure(err);
        found.selfDenied = IsDenied(err);
        return false;
    }
    found.wdSelf = wd;
    return true;
}

void TreeWalker::List(RunningWalk& walk, const DirRef& dir, VisitFindings& found, WorkerBuffers& buffers,
                      WatchMethod method, bool& countOnly)
{
    for (;;)
    {
        const ssize_t bytes = getdents64(dir.fd.get(), buffers.listing.get(), kListingBytes);
        if (bytes == 0)
            break;
        if (bytes < 0)
        {
            if (errno == EINTR)
                continue;
            if (EndsWatch(walk, dir.depth, errno))
                ThrowFailure(errno);
            // The kernel refuses the rest of its listing: what was met has
            // its watches and goes into the table; the rest waits until it
            // is met again (an event, the next walk of the whole tree).
            found.refused = !IsGone(errno) && !IsDenied(errno);
            found.listed = found.refused;
            return;
        }
        for (ssize_t pos = 0; pos < bytes;)
        {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffers.listing.get() + pos);
            pos += entry->d_reclen;
            const char* name = entry->d_name;
            if (IsDotOrDotDot(name))
                continue;
            unsigned char type = entry->d_type;
            uint64_t ino = entry->d_ino;
            if (type == DT_UNKNOWN)
            {
                struct stat st;
                if (fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                {
                    if (EndsWatch(walk, dir.depth + 1, errno))
                        ThrowFailure(errno);
                    continue;  // gone (its parent's events tell), or refused
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                ino = st.st_ino;
            }
            if (type != DT_DIR)
            {
                found.sawFile = true;
                continue;
            }
            found.sawDirectory = true;
            buffers.met.push_back(Subdirectory{name, ino});
        }
        // Before the next read, which overwrites the names.
        MeetAll(walk, dir, found, buffers, method, countOnly);
    }
    found.listed = true;
}

void TreeWalker::MeetAll(RunningWalk& walk, const DirRef& dir, VisitFindings& found, WorkerBuffers& buffers,
                         WatchMethod method, bool& countOnly)
{
    std::vector<Subdirectory>& met = buffers.met;
    while (!met.empty())
    {
        // Those whose instance another thread is adding into wait for the
        // next round; when every one waits, the last waits its turn.
        size_t kept = 0;
        for (const Subdirectory& sub : met)
            if (!MeetSubdirectory(walk, dir, sub, found, buffers, method, countOnly, false))
                met[kept++] = sub;
        if (kept == met.size())
        {
            MeetSubdirectory(walk, dir, met.back(), found, buffers, method, countOnly, true);
            --kept;
        }
        met.resize(kept);
    }
}

bool TreeWalker::MeetSubdirectory(RunningWalk& walk, const DirRef& dir, const Subdirectory& met, VisitFindings& found,
                                  WorkerBuffers& buffers, WatchMethod method, bool& countOnly, bool mustWait)
{
    const char* name = met.name;
    bool mountBelow = false;
    if (dir.mountBelow)
    {
        const std::string rel = JoinRel(dir.rel, name);
        if (mounts_.IsMountPoint(rel))
            return true;
        mountBelow = mounts_.HasMountBelow(rel);
    }
    WatchKey wd = 0;
    const unsigned instance = watches_.Place(met.ino);
    if (keepUnwatched_ != nullptr)
    {
        const auto kept = keepUnwatched_->find(NameKey(dir.wd, name, strlen(name)));
        if (kept != keepUnwatched_->end())
            wd = kept->second;
    }
    if (!countOnly && wd == 0)
    {
        InstanceGate gate(walk.gates[instance].taken, watches_.Instances() > 1 && !mustWait, walk.settings.gatesTaken);
        if (!gate.Open())
            return false;
        const int err = watches_.AddChild(instance, method, dir.fd.get(), dir.rel, name, buffers.path, wd);
        gate.Close();
        if (err == ENOSPC)
        {
            found.noSpace = true;
            countOnly = true;
            found.refusedByKernel = true;
        }
        else if (err != 0)
        {
            if (IsFatal(err))
                ThrowFailure(err);
            if (IsDenied(err))
                found.denied.emplace_back(name);
            return true;  // gone, replaced or unreadable: skipped
        }
    }
    bool leaf = false;
    DirIdentity identity;
    // Spread over instances, every entry is checked to be in the instance
    // its inode picks.
    if (countsLinks_ || !haveMountTable_ || watches_.Instances() > 1)
    {
        uint64_t links = 0;
        if (!StatAfterWatch(dir, method, name, instance, wd, found, links, walk.settings.settledBeforeNs, identity))
            return true;
        leaf = countsLinks_ && links == 2 && !walk.settings.listLeaves;
    }
    if (wd == 0)
    {
        // Past the tree's watches: a key of its own, and the poll covers it.
        wd = watches_.NewUnwatchedKey();
        ++found.unwatched;
    }
    const size_t nameLength = strlen(name);
    found.entries.push_back(VisitFindings::Entry{wd, identity, static_cast<uint32_t>(found.names.size()),
                                                 static_cast<uint16_t>(nameLength), leaf, mountBelow});
    found.names.insert(found.names.end(), name, name + nameLength);
    return true;
}

bool TreeWalker::StatAfterWatch(const DirRef& dir, WatchMethod method, const char* name, unsigned instance,
                                WatchKey wd, VisitFindings& found, uint64_t& links, int64_t settledBeforeNs,
                                DirIdentity& identity) const
{
    // After the watch, so that a subdirectory made since the listing either
    // counts here or is an event of that watch.
    EntryStat st;
    // In the thread's working directory where it is the directory: the
    // descriptor, which the threads opening its subdirectories share, is
    // not looked up again.
    const int dirFd = method == WatchMethod::kWorkingDirectory ? AT_FDCWD : dir.fd.get();
    const int err = StatEntry(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, st);
    if (err != 0 && IsFatal(err))
        ThrowFailure(err);
    if (err != 0 || !S_ISDIR(st.mode))
        return false;  // gone or replaced: its parent's events tell
    // By the mount id where the kernel gives it, else by the device (which
    // a bind mount of the same filesystem shares: that one is the same
    // volume anyway).
    const bool otherMount =
        rootMountId_ != 0 && st.mountId != 0 ? st.mountId != rootMountId_ : st.device != rootDevice_;
    // Replaced since the listing by a directory that belongs in another
    // instance: its parent's events tell.
    const bool elsewhere = watches_.Instances() > 1 && watches_.Place(st.inode) != instance;
    if (otherMount || elsewhere)
    {
        // A mount made since the table was read, or the above.
        if (wd > 0 && !IsUnwatched(wd))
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
