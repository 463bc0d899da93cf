// Provides the tree walk behind a subtree change notification: the table of
// watched directories and the walks that keep it complete.
#include "compat/treewalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace compat {

namespace {

// Marks a slot in use. A slot without it holds no record, and Find answers nullptr for it.
constexpr uint8_t kLive = 1;
constexpr uint8_t kRoot = 2;
constexpr uint8_t kDetached = 4;    // moved out of the tree
constexpr uint8_t kReattached = 8;  // placed by an IN_MOVED_TO; its IN_MOVE_SELF is due

// A walk keeps the descriptors of the first levels open, so that each
// directory opens relative to its parent. Below that it keeps one every
// kAnchorSpan bytes of path and opens the rest relative to the nearest kept
// one: a tree of any depth needs few descriptors and no path longer than
// the system takes.
constexpr size_t kKeptLevels = 32;
// With names of at most 255 bytes, a path opened from an anchor stays near 2048 + 1 + 255 = 2304
// bytes, below a PATH_MAX of 4096.
constexpr size_t kAnchorSpan = 2048;
constexpr size_t kListingBytes = 32768;
constexpr size_t kCompactionSlack = 65536;

// Failures that end the watch: the rest (a directory gone, unreadable or
// replaced meanwhile) only skip that directory.
bool IsFatal(int err)
{
    return err == ENOSPC || err == ENOMEM || err == EMFILE || err == ENFILE;
}

// Whether watches go through /proc/self/fd; asked again at each walk of a
// whole tree, and when an attempt finds /proc gone.
std::atomic<bool> gbProcFd{true};

bool ProbeProcFd()
{
    const bool bHave = access("/proc/self/fd", X_OK) == 0;
    gbProcFd.store(bHave, std::memory_order_relaxed);
    return bHave;
}

int OpenDirectoryAt(int baseFd, const char* lpRel, bool bFollow)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (bFollow ? 0 : O_NOFOLLOW);
    for (;;)
    {
        const int fd = openat(baseFd, lpRel, flags);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

void CloseFd(int fd)
{
    if (fd >= 0)
        close(fd);
}

bool IsDotOrDotDot(const char* lpName)
{
    return lpName[0] == '.' && (lpName[1] == '\0' || (lpName[1] == '.' && lpName[2] == '\0'));
}

}  // namespace

DirTree::DirTree(int inotifyFd, uint32_t watchMask) : inotifyFd_(inotifyFd), watchMask_(watchMask) {}

DirTree::~DirTree()
{
    CloseFd(cachedFd_);
}

DirTree::Node* DirTree::Find(int wd)
{
    return const_cast<Node*>(static_cast<const DirTree*>(this)->Find(wd));
}

// The high bits of the watch descriptor pick the page, the low kPageBits bits the slot in it. A
// descriptor of 0 or below, a page not allocated and a slot not live all give nullptr, so callers
// can pass a failed or unknown descriptor.
const DirTree::Node* DirTree::Find(int wd) const
{
    if (wd <= 0)
        return nullptr;
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    if (page >= pages_.size() || !pages_[page])
        return nullptr;
    const Node& node = pages_[page]->nodes[static_cast<size_t>(wd) & (kPageSize - 1)];
    return (node.flags & kLive) ? &node : nullptr;
}

// Growing pages_ moves the pointers to the pages but not the pages, so a Node reference stays
// valid until its page is freed by Drop. The name is kept as an offset into names_, because that
// buffer moves when it grows and is rewritten by CompactNames.
DirTree::Node& DirTree::Insert(int wd, int parent, const char* lpName, size_t cbName)
{
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    if (page >= pages_.size())
        pages_.resize(page + 1);
    if (!pages_[page])
        pages_[page] = std::make_unique<Page>();
    Node& node = pages_[page]->nodes[static_cast<size_t>(wd) & (kPageSize - 1)];
    // A record that exists already is placed anew and keeps its stamp and its flags, apart from
    // kDetached.
    if (node.flags & kLive)
    {
        Rename(node, parent, lpName, cbName);
        return node;
    }
    node.parent = parent;
    node.nameOffset = static_cast<uint32_t>(names_.size());
    node.nameLength = static_cast<uint16_t>(cbName);
    node.flags = kLive;
    node.stamp = 0;
    names_.insert(names_.end(), lpName, lpName + cbName);
    ++pages_[page]->live;
    ++count_;
    return node;
}

// Gives a record its place in the tree, which also ends a detached state. The records below it
// need no change: they refer to their parent by watch descriptor, and PathOf puts their paths
// together when asked.
void DirTree::Rename(Node& node, int parent, const char* lpName, size_t cbName)
{
    node.parent = parent;
    if (node.flags & kDetached)
    {
        node.flags &= static_cast<uint8_t>(~kDetached);
        --detached_;
    }
    // The parent is set by now, so a move that keeps the name costs no bytes in names_.
    if (node.nameLength == cbName && memcmp(names_.data() + node.nameOffset, lpName, cbName) == 0)
        return;
    garbage_ += node.nameLength;
    node.nameOffset = static_cast<uint32_t>(names_.size());
    node.nameLength = static_cast<uint16_t>(cbName);
    names_.insert(names_.end(), lpName, lpName + cbName);
    CompactNames();
}

// Removes one record, not those below it: while their parent is missing, PathOf fails for them. It
// may free the page, so no Node pointer into that page may be used afterwards, and a loop over the
// pages has to collect its descriptors first.
void DirTree::Drop(int wd, bool bRemoveWatch)
{
    Node* node = Find(wd);
    if (node == nullptr)
        return;
    if (node->flags & kDetached)
        --detached_;
    garbage_ += node->nameLength;
    *node = Node{};
    --count_;
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    if (--pages_[page]->live == 0)
        pages_[page].reset();
    // The cached descriptor goes with its record, or a later directory given the same watch
    // descriptor would be opened as the old one.
    if (wd == cachedWd_)
    {
        CloseFd(cachedFd_);
        cachedFd_ = -1;
        cachedWd_ = 0;
    }
    if (bRemoveWatch)
        inotify_rm_watch(inotifyFd_, wd);
    CompactNames();
}

// Rewrites names_ without the bytes of old names, once they reach both kCompactionSlack and half
// the buffer. With 200000 bytes in names_, 70000 of garbage are left alone and 100000 are cleared;
// with 100000 bytes, 70000 are enough. Work on the whole table is thus rare compared with the
// renames and drops that lead to it.
void DirTree::CompactNames()
{
    if (garbage_ < kCompactionSlack || garbage_ < names_.size() / 2)
        return;
    std::vector<char> compacted;
    compacted.reserve(names_.size() - garbage_);
    for (const std::unique_ptr<Page>& page : pages_)
    {
        if (!page)
            continue;
        for (Node& node : page->nodes)
        {
            if (!(node.flags & kLive))
                continue;
            const uint32_t offset = static_cast<uint32_t>(compacted.size());
            compacted.insert(compacted.end(), names_.begin() + node.nameOffset,
                             names_.begin() + node.nameOffset + node.nameLength);
            // The offset changes only after the name was copied from its old place; names_ itself
            // is swapped after the last record.
            node.nameOffset = offset;
        }
    }
    names_.swap(compacted);
    garbage_ = 0;
}

size_t DirTree::MemoryBytes() const
{
    size_t bytes = pages_.capacity() * sizeof(pages_[0]) + names_.capacity() + listing_.capacity();
    for (const std::unique_ptr<Page>& page : pages_)
        if (page)
            bytes += sizeof(Page);
    for (const std::string& mount : mountsBelow_)
        bytes += sizeof(mount) + mount.capacity();
    return bytes + rootPath_.capacity();
}

// Gives the path relative to the root, empty for the root itself. False means that the chain of
// parents breaks off before the root. A detached record still yields its old path, so callers that
// care ask IsAttached first.
bool DirTree::PathOf(int wd, std::string& rel) const
{
    rel.clear();
    // The chain from the node up to the root, at most as long as the table.
    std::vector<const Node*> chain;
    const Node* node = Find(wd);
    while (node != nullptr && !(node->flags & kRoot))
    {
        // More steps than there are records means that the parents form a loop.
        if (chain.size() > count_)
            return false;
        chain.push_back(node);
        node = Find(node->parent);
    }
    if (node == nullptr)
        return false;
    // The chain runs upward, so it is read backwards: for "b" inside "a" it holds b, a and gives
    // "a/b".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    {
        if (!rel.empty())
            rel.push_back('/');
        rel.append(names_.data() + (*it)->nameOffset, (*it)->nameLength);
    }
    return true;
}

// While nothing is detached, having a record is enough and the climb to the root is saved.
bool DirTree::IsAttached(int wd) const
{
    if (Find(wd) == nullptr)
        return false;
    return detached_ == 0 || IsAttachedSlow(wd);
}

// A directory moved out carries the flag itself, those below it do not, so the answer takes a
// climb through the parents. The step limit ends it should the parents form a loop.
bool DirTree::IsAttachedSlow(int wd) const
{
    const Node* node = Find(wd);
    for (size_t steps = 0; node != nullptr && steps <= count_; ++steps)
    {
        if (node->flags & kDetached)
            return false;
        if (node->flags & kRoot)
            return true;
        node = Find(node->parent);
    }
    return false;
}

// Returns the watch descriptor, which is positive, or the negated errno. For a directory that this
// inotify instance watches already, the kernel returns the descriptor it has; the callers
// recognize known directories by that.
int DirTree::AddWatch(int fd, const std::string& rel)
{
    if (gbProcFd.load(std::memory_order_relaxed))
    {
        // Through the descriptor: no path to resolve again, whatever its
        // length.
        char lpProc[40];
        snprintf(lpProc, sizeof lpProc, "/proc/self/fd/%d", fd);
        const int wd = inotify_add_watch(inotifyFd_, lpProc, watchMask_);
        if (wd >= 0)
            return wd;
        // ENOENT with /proc still in place concerns the directory and is reported. With /proc
        // gone, the path is tried instead.
        if (errno != ENOENT || ProbeProcFd())
            return -errno;
    }
    std::string full = rootPath_;
    if (!rel.empty())
    {
        if (full != "/")
            full.push_back('/');
        full += rel;
    }
    const int wd = inotify_add_watch(inotifyFd_, full.c_str(), watchMask_ | IN_DONT_FOLLOW);
    return wd < 0 ? -errno : wd;
}

bool DirTree::IsMountPoint(const std::string& rel) const
{
    return !mountsBelow_.empty() && std::binary_search(mountsBelow_.begin(), mountsBelow_.end(), rel);
}

// Keeps the mount points below the root as relative paths, sorted for the binary search in
// IsMountPoint. If the table cannot be read, haveMountTable_ is false and the walks compare device
// numbers instead.
void DirTree::LoadMounts()
{
    mountsBelow_.clear();
    std::vector<MountEntry> mounts;
    haveMountTable_ = ReadMountTable(mounts);
    ProbeProcFd();
    // The slash at the end keeps a neighbour out: for the root "/srv/a", the mount "/srv/a/x"
    // becomes "x" while "/srv/ab" does not match.
    const std::string prefix = rootPath_ == "/" ? rootPath_ : rootPath_ + "/";
    for (const MountEntry& mount : mounts)
    {
        if (mount.mountPoint.size() > prefix.size() && mount.mountPoint.compare(0, prefix.size(), prefix) == 0)
            mountsBelow_.push_back(mount.mountPoint.substr(prefix.size()));
    }
    std::sort(mountsBelow_.begin(), mountsBelow_.end());
    // Several mounts can lie on top of each other at one path; one entry is enough.
    mountsBelow_.erase(std::unique(mountsBelow_.begin(), mountsBelow_.end()), mountsBelow_.end());
}

// Returns 0 or an errno. rootWd is set before the walk, so it is valid even when the walk fails.
int DirTree::Build(const std::string& path, int& rootWd)
{
    char* lpReal = realpath(path.c_str(), nullptr);
    if (lpReal != nullptr)
    {
        rootPath_ = lpReal;
        free(lpReal);
    }
    else
    {
        rootPath_ = path;
    }

    const int rootFd = OpenDirectoryAt(AT_FDCWD, path.c_str(), true);
    if (rootFd < 0)
        return errno;
    const int wd = AddWatch(rootFd, std::string());
    if (wd < 0)
    {
        CloseFd(rootFd);
        return -wd;
    }
    struct stat st;
    if (fstat(rootFd, &st) == 0)
        rootDevice_ = st.st_dev;
    // Needs rootPath_ and has to come before Walk, which asks about mount points.
    LoadMounts();

    rootWd_ = wd;
    rootWd = wd;
    Node& root = Insert(wd, 0, "", 0);
    root.flags |= kRoot;
    // Walk compares with stamp_, so the root gets the new value before it starts.
    root.stamp = ++stamp_;
    std::string rel;
    const int err = Walk(rootFd, wd, rel, nullptr);
    CloseFd(rootFd);
    return err;
}

// Walks the whole tree again under a new stamp, then drops the records that still carry an older
// one. After a failed walk nothing is dropped, since a missing stamp then proves nothing.
int DirTree::Rescan()
{
    EndBatch();
    const int rootFd = OpenDirectoryAt(AT_FDCWD, rootPath_.c_str(), true);
    if (rootFd < 0)
        return IsFatal(errno) ? errno : ENOENT;
    // The root must still be the directory the watch began with.
    const int wd = AddWatch(rootFd, std::string());
    if (wd != rootWd_)
    {
        // The watch just added is removed if it was new. If the table knows it, the path now leads
        // to another directory of the tree, whose watch must stay.
        if (wd > 0 && Find(wd) == nullptr)
            inotify_rm_watch(inotifyFd_, wd);
        CloseFd(rootFd);
        return wd < 0 && IsFatal(-wd) ? -wd : ENOENT;
    }
    LoadMounts();

    const uint32_t stamp = ++stamp_;
    // A kReattached left from before would make MovedSelf take a later move out of the tree for
    // one already handled.
    for (const std::unique_ptr<Page>& page : pages_)
        if (page)
            for (Node& node : page->nodes)
                node.flags &= static_cast<uint8_t>(~kReattached);
    // Walk does not meet its own start, so without this the root would count as stale and be
    // dropped.
    Find(rootWd_)->stamp = stamp;
    std::string rel;
    const int err = Walk(rootFd, rootWd_, rel, nullptr);
    CloseFd(rootFd);
    if (err != 0)
        return err;

    // What the walk did not meet is gone from the tree.
    std::vector<int> stale;
    for (size_t page = 0; page < pages_.size(); ++page)
    {
        if (!pages_[page])
            continue;
        for (size_t slot = 0; slot < kPageSize; ++slot)
        {
            const Node& node = pages_[page]->nodes[slot];
            if ((node.flags & kLive) && node.stamp != stamp)
                stale.push_back(static_cast<int>((page << kPageBits) | slot));
        }
    }
    // Dropped in a second pass, because Drop can free the page that the search is reading.
    for (int wdStale : stale)
        Drop(wdStale, true);
    return 0;
}

// Opens a known directory by its path and makes sure that it is still the same one. Returns a
// descriptor or a negated errno, and fills rel. The descriptor belongs to the cache: the caller
// must not close it, and it ends with the next directory opened here, with a Drop of this one or
// with EndBatch.
int DirTree::OpenVerified(int wd, std::string& rel)
{
    if (!PathOf(wd, rel))
        return -ENOENT;
    // Comes after PathOf because the caller needs rel on this way too.
    if (wd == cachedWd_ && cachedFd_ >= 0)
        return cachedFd_;

    std::string full = rootPath_;
    if (!rel.empty())
    {
        if (full != "/")
            full.push_back('/');
        full += rel;
    }
    int fd;
    if (full.size() < PATH_MAX)
    {
        // Only the root may be reached through a symlink at its end. O_NOFOLLOW does not cover the
        // components before the last, which the comparison of watches below makes up for.
        fd = OpenDirectoryAt(AT_FDCWD, full.c_str(), rel.empty());
    }
    else
    {
        // Too long for one call: from the root, a piece at a time.
        fd = OpenDirectoryAt(AT_FDCWD, rootPath_.c_str(), true);
        size_t pos = 0;
        while (fd >= 0 && pos < rel.size())
        {
            // With a PATH_MAX of 4096, a rel of 5000 bytes is opened in pieces of at most 2048
            // bytes, each cut at a slash that the next piece skips.
            size_t end = rel.size();
            if (end - pos > PATH_MAX / 2)
            {
                end = rel.rfind('/', pos + PATH_MAX / 2);
                if (end == std::string::npos || end <= pos)
                    end = rel.size();
            }
            const std::string piece = rel.substr(pos, end - pos);
            const int next = OpenDirectoryAt(fd, piece.c_str(), false);
            // Kept across the close, which may change errno, so that a failed piece is reported
            // with its own code.
            const int err = errno;
            CloseFd(fd);
            fd = next;
            errno = err;
            pos = end + 1;
        }
    }
    if (fd < 0)
        return -errno;

    // The path leads to the directory only if its watch is the same one.
    const int got = AddWatch(fd, rel);
    if (got != wd)
    {
        // A new watch on a directory outside the table would send events nobody can place; one
        // that the table holds belongs to another record.
        if (got > 0 && Find(got) == nullptr)
            inotify_rm_watch(inotifyFd_, got);
        CloseFd(fd);
        return got < 0 ? got : -ESTALE;
    }
    CloseFd(cachedFd_);
    cachedWd_ = wd;
    cachedFd_ = fd;
    return fd;
}

// Brings a directory that appeared under parentWd into the tree, with what is below it. bCreated
// tells a new directory from one moved in. Returns an errno only for failures that end the watch;
// a directory that is gone, unreadable or on another mount counts as 0.
int DirTree::AddChild(int parentWd, const char* lpName, bool bCreated, WalkFindings& findings)
{
    if (!IsAttached(parentWd))
        return 0;
    std::string rel;
    const int parentFd = OpenVerified(parentWd, rel);
    if (parentFd < 0)
        return IsFatal(-parentFd) ? -parentFd : 0;
    const size_t cbName = strlen(lpName);
    if (!rel.empty())
        rel.push_back('/');
    rel.append(lpName, cbName);
    if (IsMountPoint(rel))
        return 0;

    const int fd = OpenDirectoryAt(parentFd, lpName, false);
    if (fd < 0)
        return IsFatal(errno) ? errno : 0;
    struct stat st;
    if (!haveMountTable_ && (fstat(fd, &st) != 0 || st.st_dev != rootDevice_))
    {
        CloseFd(fd);
        return 0;
    }
    const int wd = AddWatch(fd, rel);
    if (wd < 0)
    {
        CloseFd(fd);
        return IsFatal(-wd) ? -wd : 0;
    }

    int err = 0;
    // The watch descriptor tells whether the directory is known, whatever name it had before.
    Node* node = Find(wd);
    if (node != nullptr && (node->flags & kRoot))
    {
        // The root cannot move into its own tree; nothing to place.
    }
    else if (node != nullptr && IsAttached(wd))
    {
        // Renamed within the tree, or already met by the listing of a new
        // parent: its watches are complete.
        Rename(*node, parentWd, lpName, cbName);
        if (!bCreated)
            node->flags |= kReattached;
    }
    else
    {
        // New to the tree, or back after a time outside it when changes
        // inside it did not count: walk it. Only a watch that was there
        // when it moved gets that move's IN_MOVE_SELF.
        if (node != nullptr)
        {
            Rename(*node, parentWd, lpName, cbName);
            if (!bCreated)
                node->flags |= kReattached;
        }
        else
        {
            node = &Insert(wd, parentWd, lpName, cbName);
        }
        // The new stamp makes Walk enter the subdirectories again even if they have records from
        // before.
        node->stamp = ++stamp_;
        err = Walk(fd, wd, rel, bCreated ? &findings : nullptr);
    }
    CloseFd(fd);
    return err;
}

// Leaves the inotify watch alone, unlike the drops in Rescan and EndBatch.
void DirTree::Forget(int wd)
{
    Drop(wd, false);
}

// A move inside the tree is settled by AddChild, which sets kReattached; the event then just
// clears it. Without that flag the directory counts as moved out, until AddChild places it again
// or EndBatch drops it with what is below it.
void DirTree::MovedSelf(int wd)
{
    Node* node = Find(wd);
    if (node == nullptr || (node->flags & kRoot))
        return;
    if (node->flags & kReattached)
    {
        node->flags &= static_cast<uint8_t>(~kReattached);
        return;
    }
    if (!(node->flags & kDetached))
    {
        node->flags |= kDetached;
        ++detached_;
    }
}

void DirTree::EndBatch()
{
    // Closed even when nothing is detached, so that a descriptor is not trusted beyond its batch.
    CloseFd(cachedFd_);
    cachedFd_ = -1;
    cachedWd_ = 0;
    if (detached_ == 0)
        return;
    std::vector<int> outside;
    for (size_t page = 0; page < pages_.size(); ++page)
    {
        if (!pages_[page])
            continue;
        for (size_t slot = 0; slot < kPageSize; ++slot)
        {
            const int wd = static_cast<int>((page << kPageBits) | slot);
            // Takes each live record, as those below a detached directory carry no flag of their
            // own. The drops wait until the search is over, since they can free the page being
            // read.
            if ((pages_[page]->nodes[slot].flags & kLive) && !IsAttachedSlow(wd))
                outside.push_back(wd);
        }
    }
    for (int wd : outside)
        Drop(wd, true);
    detached_ = 0;
}

// Appends the names of the subdirectories to names, each with its closing zero, and notes in
// findings what else it saw. Returns 0 or an errno; the names read before a failure stay, and Walk
// goes on with them if the failure is not fatal.
int DirTree::ListSubdirectories(int fd, std::vector<char>& names, WalkFindings* findings)
{
    if (listing_.size() < kListingBytes)
        listing_.resize(kListingBytes);
    for (;;)
    {
        const ssize_t cb = getdents64(fd, listing_.data(), listing_.size());
        if (cb == 0)
            return 0;
        if (cb < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t pos = 0; pos < cb;)
        {
            const auto* entry = reinterpret_cast<const struct dirent64*>(listing_.data() + pos);
            pos += entry->d_reclen;
            const char* lpName = entry->d_name;
            if (IsDotOrDotDot(lpName))
                continue;
            unsigned char type = entry->d_type;
            // Some filesystems do not give the type in the listing. Whatever is not a directory
            // may pass as DT_REG, as only that difference counts here; an entry gone meanwhile is
            // skipped.
            if (type == DT_UNKNOWN)
            {
                struct stat st;
                if (fstatat(fd, lpName, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_DIR)
            {
                names.insert(names.end(), lpName, lpName + strlen(lpName) + 1);
                if (findings != nullptr)
                    findings->bSawDirectory = true;
            }
            else if (findings != nullptr)
            {
                findings->bSawFile = true;
            }
        }
    }
}

// Visits the tree depth first with a stack of its own, so depth costs heap rather than call stack.
// startFd stays the caller's to close, and rel is back at its starting length on return. The start
// must have its record and the current stamp already.
int DirTree::Walk(int startFd, int startWd, std::string& rel, WalkFindings* findings)
{
    // A frame per directory whose subdirectories are being visited; the
    // names of those subdirectories are the tail of `names`.
    struct Frame {
        int wd;
        int fd;            // -1 when it opens through its anchor
        size_t relLength;  // its path relative to the root is rel[0, relLength)
        size_t next;       // its next name in `names`
        size_t namesBegin;
        size_t anchor;  // the nearest frame at or below it with a descriptor
    };
    std::vector<Frame> stack;
    std::vector<char> names;
    const size_t startLength = rel.size();

    int err = ListSubdirectories(startFd, names, findings);
    if (err != 0 && IsFatal(err))
        return err;
    if (names.empty())
        return 0;
    stack.push_back(Frame{startWd, startFd, startLength, 0, 0, 0});
    size_t keptFds = 0;
    int result = 0;

    while (!stack.empty())
    {
        Frame& top = stack.back();
        // The names of the top frame are the tail of `names`, so their end is the end of the
        // vector. Cutting them off when the frame goes restores this for its parent.
        if (top.next >= names.size())
        {
            // The first frame holds the caller's descriptor, which is not closed here.
            if (stack.size() > 1 && top.fd >= 0)
            {
                CloseFd(top.fd);
                --keptFds;
            }
            names.resize(top.namesBegin);
            stack.pop_back();
            if (!stack.empty())
                rel.resize(stack.back().relLength);
            continue;
        }

        const char* lpName = names.data() + top.next;
        const size_t cbName = strlen(lpName);
        // Moved on before the child is handled, because pushing a frame may move the stack and
        // leave `top` dangling.
        top.next += cbName + 1;
        const int parentWd = top.wd;
        const size_t anchorIndex = top.anchor;
        if (!rel.empty())
            rel.push_back('/');
        rel.append(lpName, cbName);

        int childFd = -1;
        if (!IsMountPoint(rel))
        {
            const Frame& anchor = stack[anchorIndex];
            // Skips the anchor's path and the slash after it: for the anchor "a/b" and rel
            // "a/b/c/d" the offset is 4, which leaves "c/d".
            const char* lpRel = rel.c_str() + (anchor.relLength == 0 ? 0 : anchor.relLength + 1);
            childFd = OpenDirectoryAt(anchor.fd, lpRel, false);
            if (childFd < 0 && IsFatal(errno))
            {
                result = errno;
                break;
            }
            struct stat st;
            if (childFd >= 0 && !haveMountTable_ && (fstat(childFd, &st) != 0 || st.st_dev != rootDevice_))
            {
                CloseFd(childFd);
                childFd = -1;
            }
        }
        if (childFd >= 0)
        {
            // The watch comes before the listing: a subdirectory made in between shows up in the
            // listing, in an event or in both.
            const int wd = AddWatch(childFd, rel);
            Node* node = wd > 0 ? Find(wd) : nullptr;
            if (wd < 0 && IsFatal(-wd))
            {
                CloseFd(childFd);
                result = -wd;
                break;
            }
            // A record with the current stamp was met in this walk, so entering it again would
            // repeat its subtree. The root is never placed below another directory.
            if (wd > 0 && (node == nullptr || node->stamp != stamp_) && !(node != nullptr && (node->flags & kRoot)))
            {
                if (node == nullptr)
                    node = &Insert(wd, parentWd, lpName, cbName);
                else
                    Rename(*node, parentWd, lpName, cbName);
                node->stamp = stamp_;
                // From here on `names` may move: lpName is not used again.
                const size_t namesBegin = names.size();
                err = ListSubdirectories(childFd, names, findings);
                if (err != 0 && IsFatal(err))
                {
                    CloseFd(childFd);
                    result = err;
                    break;
                }
                if (names.size() > namesBegin)
                {
                    // Keeps the descriptor while fewer than kKeptLevels are open, or when the path
                    // from the anchor has grown too long. A kept frame is its own anchor, at the
                    // index it is about to get; the others pass on the anchor of their parent.
                    const bool bKeep = keptFds < kKeptLevels || rel.size() - stack[anchorIndex].relLength > kAnchorSpan;
                    if (bKeep)
                        ++keptFds;
                    else
                        CloseFd(childFd);
                    stack.push_back(Frame{wd, bKeep ? childFd : -1, rel.size(), namesBegin, namesBegin,
                                          bKeep ? stack.size() : anchorIndex});
                    continue;
                }
            }
            CloseFd(childFd);
        }
        // Reached when no frame was pushed: rel goes back to the path of the directory whose names
        // are being read.
        rel.resize(stack.back().relLength);
    }

    // After a failure, the descriptors the walk still keeps.
    for (size_t i = 1; i < stack.size(); ++i)
        CloseFd(stack[i].fd);
    rel.resize(startLength);
    return result;
}

}  // namespace compat
