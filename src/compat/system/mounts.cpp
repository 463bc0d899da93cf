// Provides the mount table (ReadMountTable, UnescapeMountField), the mount
// of a directory and its type (MountOf, MountTypeOf), the mount points below
// the root of a watched tree (MountsBelow), and what the layer knows of an
// entry with or without statx (StatEntry).
#include "compat/system/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "compat/system/sys.h"
#include "compat/system/unique_fd.h"

namespace compat {

// Decodes in a single pass, so a backslash that comes out of an escape is never taken as the start
// of another: \134040 becomes the four characters \040 and not a space. Bytes that form no full
// escape are copied as they are.
std::string UnescapeMountField(const char* field, size_t fieldLength)
{
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(fieldLength);
    for (size_t i = 0; i < fieldLength; ++i)
    {
        // The bound i + 3 < fieldLength matters because field points into a longer text and has no
        // terminator of its own: a backslash near the end must not pull in bytes of the next
        // field.
        if (field[i] == '\\' && i + 3 < fieldLength && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3]))
        {
            // Three octal digits make one byte, two bits from the first and three from each of the
            // others: \040 gives 0, 4 << 3 and 0, which is 32, the space.
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                            (field[i + 3] - '0')));
            i += 3;
        }
        else
        {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Reads the whole table into text first and parses it afterwards, in the order of its lines;
// MountOf relies on that order to pick the last of several mounts at one point. When the open
// fails, mounts is left as the caller passed it.
bool ReadMountTable(std::vector<MountEntry>& mounts)
{
    const UniqueFd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::string text;
    char buffer[8192];
    for (;;)
    {
        const ssize_t bytes = read(fd.get(), buffer, sizeof buffer);
        if (bytes < 0 && errno == EINTR)
            continue;
        if (bytes <= 0)
            break;
        text.append(buffer, static_cast<size_t>(bytes));
    }

    // Each line: id parent major:minor root mount-point options [optional
    // fields] - type source super-options.
    mounts.clear();
    size_t lineStart = 0;
    while (lineStart < text.size())
    {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const char* fields[5] = {};
        size_t fieldLengths[5] = {};
        size_t field = 0;
        size_t pos = lineStart;
        // Splitting at single spaces works because the kernel escapes a space inside a path as
        // \040; so the fields are cut first and unescaped only afterwards. A line with fewer than
        // five fields adds no entry.
        while (field < 5 && pos < lineEnd)
        {
            const size_t space = std::min(text.find(' ', pos), lineEnd);
            fields[field] = text.data() + pos;
            fieldLengths[field] = space - pos;
            ++field;
            pos = space + 1;
        }
        if (field == 5)
        {
            MountEntry entry;
            entry.id = strtoull(std::string(fields[0], fieldLengths[0]).c_str(), nullptr, 10);
            entry.root = UnescapeMountField(fields[3], fieldLengths[3]);
            entry.mountPoint = UnescapeMountField(fields[4], fieldLengths[4]);
            // The number of optional fields varies, so the type is found by the separator and not
            // by counting. The search starts past the mount point, and a hit beyond lineEnd
            // belongs to a later line; without one, the type stays empty.
            const size_t dash = text.find(" - ", pos);
            if (dash != std::string::npos && dash < lineEnd)
            {
                const size_t typeStart = dash + 3;
                const size_t typeEnd = std::min(text.find(' ', typeStart), lineEnd);
                entry.type = UnescapeMountField(text.data() + typeStart, typeEnd - typeStart);
            }
            mounts.push_back(std::move(entry));
        }
        lineStart = lineEnd + 1;
    }
    return true;
}

namespace {

// Whether path lies at or below the directory dir (both canonical).
bool IsAtOrBelow(const std::string& path, const std::string& dir)
{
    // The root needs its own case: it already ends in a slash, so the test below would look for a
    // second one and refuse "/home".
    if (dir == "/")
        return true;
    // The byte after the prefix decides: "/srv/ab" begins with "/srv/a", but its next byte is "b"
    // and not a slash, so it is not below.
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

// The result points into mounts and is good only as long as that vector is neither changed nor
// destroyed. A mountId that is not in the table gives nullptr; realPath is not tried in its place.
const MountEntry* MountOf(const std::vector<MountEntry>& mounts, uint64_t mountId, const std::string& realPath)
{
    if (mountId != 0)
    {
        for (const MountEntry& mount : mounts)
            if (mount.id == mountId)
                return &mount;
        return nullptr;
    }
    const MountEntry* deepest = nullptr;
    // The >= lets a later line of the same length replace an earlier one, which picks the last
    // mounted. With "/", "/srv" and "/srv" again in the table, "/srv/x" gets the third entry. An
    // empty realPath matches nothing.
    for (const MountEntry& mount : mounts)
        if (!realPath.empty() && IsAtOrBelow(realPath, mount.mountPoint) &&
            (deepest == nullptr || mount.mountPoint.size() >= deepest->mountPoint.size()))
            deepest = &mount;
    return deepest;
}

std::string MountTypeOf(int fd)
{
    EntryStat st;
    if (StatEntry(fd, "", AT_EMPTY_PATH, st) != 0)
        return std::string();
    std::vector<MountEntry> mounts;
    if (!ReadMountTable(mounts))
        return std::string();
    std::string real;
    // The path is resolved only where no mount id is known. If realpath fails, real stays empty,
    // MountOf finds nothing and the type is reported as "".
    if (st.mountId == 0)
    {
        if (char* resolved = realpath(FdPath(fd).c_str(), nullptr))
        {
            real = resolved;
            free(resolved);
        }
    }
    const MountEntry* mount = MountOf(mounts, st.mountId, real);
    return mount != nullptr ? mount->type : std::string();
}

namespace {

// Whether statx is there: asked once, by a call that cannot succeed (no
// descriptor -1), so that the answer is the kernel's or the sandbox's and
// not the C library's stand-in, which fails the walk's flags and would cost
// a second call for every entry.
enum class Statx { kUnknown, kThere, kMissing };
// Relaxed order is enough: the value guards no other data, and threads that probe at the same
// moment merely ask twice.
std::atomic<Statx> gStatx{Statx::kUnknown};

bool HaveStatx()
{
    Statx known = gStatx.load(std::memory_order_relaxed);
    if (known == Statx::kUnknown)
    {
        struct statx stx;
        const long rc = syscall(SYS_statx, -1, "", AT_EMPTY_PATH, STATX_TYPE, &stx);
        // EBADF from the kernel's statx; ENOSYS where it has none, EPERM or
        // another code where a sandbox refuses it.
        known = rc != 0 && errno == EBADF ? Statx::kThere : Statx::kMissing;
        gStatx.store(known, std::memory_order_relaxed);
    }
    return known == Statx::kThere;
}

}  // namespace

// Fills st only on success; on failure it keeps what it held, and the errno is the return value.
int StatEntry(int dirFd, const char* name, int flags, EntryStat& st)
{
    if (HaveStatx())
    {
        struct statx stx;
        const unsigned mask = STATX_TYPE | STATX_NLINK | STATX_MNT_ID | STATX_INO | STATX_CTIME;
        // AT_STATX_DONT_SYNC lets a network filesystem answer from what it has cached, which may
        // be slightly stale, instead of asking its server for each entry.
        if (statx(dirFd, name, flags | AT_STATX_DONT_SYNC, mask, &stx) == 0)
        {
            st.mode = stx.stx_mode;
            st.links = stx.stx_nlink;
            st.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
            // A kernel that does not know the mount id ignores that bit of the request and leaves
            // it out of stx_mask, so the field counts only when the bit came back.
            st.mountId = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0;
            st.inode = stx.stx_ino;
            st.changedNs = (stx.stx_mask & STATX_CTIME)
                               ? static_cast<int64_t>(stx.stx_ctime.tv_sec) * 1000000000 + stx.stx_ctime.tv_nsec
                               : -1;
            return 0;
        }
        // Every other error, such as ENOENT, is an answer about the entry itself and goes to the
        // caller without a second call.
        if (errno != ENOSYS)
            return errno;
        // Taken away since the probe: fstatat from now on.
        gStatx.store(Statx::kMissing, std::memory_order_relaxed);
    }
    struct stat sb;
    if (fstatat(dirFd, name, &sb, flags) != 0)
        return errno;
    st.mode = sb.st_mode;
    st.links = sb.st_nlink;
    st.device = sb.st_dev;
    st.mountId = 0;
    st.inode = sb.st_ino;
    st.changedNs = static_cast<int64_t>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
    return 0;
}

bool MountsBelow::Load(const std::string& rootPath)
{
    // Cleared before the read, so a failed load leaves an empty set and not the mounts of an
    // earlier one.
    below_.clear();
    std::vector<MountEntry> mounts;
    const bool haveTable = ReadMountTable(mounts);
    // The slash at the end keeps siblings out. For the root "/srv", "/srv/data/a" is stored as
    // "data/a", while "/srv2" and "/srv" itself are passed over.
    const std::string prefix = rootPath == "/" ? rootPath : rootPath + "/";
    for (const MountEntry& mount : mounts)
    {
        if (mount.mountPoint.size() > prefix.size() && mount.mountPoint.compare(0, prefix.size(), prefix) == 0)
            below_.push_back(mount.mountPoint.substr(prefix.size()));
    }
    // The lookups search by halves and need this order. Mounts stacked on one point appear several
    // times in the table and are kept once.
    std::sort(below_.begin(), below_.end());
    below_.erase(std::unique(below_.begin(), below_.end()), below_.end());
    return haveTable;
}

bool MountsBelow::IsMountPoint(const std::string& rel) const
{
    return !below_.empty() && std::binary_search(below_.begin(), below_.end(), rel);
}

bool MountsBelow::HasMountBelow(const std::string& rel) const
{
    if (rel.empty())
        return !below_.empty();
    // The search is for "data/" and not "data", since names such as "data-old" sort between "data"
    // and "data/a". Strings with the prefix stand together from the lower bound on, so testing the
    // first is enough. A mount at rel itself does not count.
    const std::string prefix = rel + "/";
    const auto it = std::lower_bound(below_.begin(), below_.end(), prefix);
    return it != below_.end() && it->compare(0, prefix.size(), prefix) == 0;
}

size_t MountsBelow::MemoryBytes() const
{
    size_t bytes = 0;
    for (const std::string& mount : below_)
        bytes += sizeof(mount) + mount.capacity();
    return bytes;
}

}  // namespace compat
