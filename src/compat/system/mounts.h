// The mount table of this process, and the mounts below the root of a
// watched tree. Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_MOUNTS_H
#define DIRWATCH_COMPAT_SYSTEM_MOUNTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace compat {

// One line of /proc/self/mountinfo: the mount's id, the directory of its
// filesystem that it shows ("/" unless it is a bind mount of a part), its
// mount point, with the octal escapes (\040 and the like) undone, and the
// filesystem's type (with FUSE's subtype: "fuse.sshfs", "fuseblk").
struct MountEntry {
    uint64_t id;
    std::string root;
    std::string mountPoint;
    std::string type;
};

// Reads the mount table of this process (open and read of
// /proc/self/mountinfo); false when /proc is not there.
bool ReadMountTable(std::vector<MountEntry>& mounts);

// The mount of a directory in the table: the one of its mount id where the
// kernel gives one (mountId not 0), else the deepest mount point above its
// canonical path realPath, and of several there the last mounted, which
// hides the others. (Climbing while the device stays the same would stop
// short at a btrfs subvolume, and go past a bind mount of the same
// filesystem.) Nothing where none is found.
const MountEntry* MountOf(const std::vector<MountEntry>& mounts, uint64_t mountId, const std::string& realPath);

// The type of the filesystem that holds the directory open as fd, as the
// mount table has it; "" where it cannot be told.
std::string MountTypeOf(int fd);

// What the layer needs to know of a directory entry. mountId is 0 where the
// kernel does not give it (statx before Linux 5.8, or no statx at all).
struct EntryStat {
    uint32_t mode = 0;
    uint64_t links = 0;
    uint64_t device = 0;
    uint64_t mountId = 0;
    uint64_t inode = 0;
    int64_t changedNs = -1;  // its ctime (ns since the epoch); -1 where not told
};

// The entry name of the directory dirFd (flags: AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH, AT_NO_AUTOMOUNT), by statx where the kernel has it and by
// fstatat where it has not (before Linux 4.11, or a sandbox refuses it):
// one probe finds out, once for the process. 0, or the errno.
int StatEntry(int dirFd, const char* name, int flags, EntryStat& st);

// Undoes the octal escapes of a mountinfo field.
std::string UnescapeMountField(const char* field, size_t fieldLength);

// The mount points below the root of a tree, relative to it: a walk does
// not cross into them.
class MountsBelow {
public:
    // Reads the mount table for the root at rootPath (canonical); false
    // when there is no table to read.
    bool Load(const std::string& rootPath);
    // Whether rel (relative to the root) is a mount point, and whether one
    // lies below it ("" is the root).
    bool IsMountPoint(const std::string& rel) const;
    bool HasMountBelow(const std::string& rel) const;
    size_t MemoryBytes() const;

private:
    std::vector<std::string> below_;  // sorted
};

}  // namespace compat

#endif
