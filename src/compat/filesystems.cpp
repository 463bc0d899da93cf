// Provides the table of filesystem types (filesystems.h) and its look-ups.
#include "compat/filesystems.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace compat {

namespace {

// One line a filesystem: magic, mount table type, counts subdirectory
// links, may spread over instances, in memory.
constexpr FilesystemKind kFilesystems[] = {
    {TMPFS_MAGIC, "tmpfs", true, true, true},
    {RAMFS_MAGIC, "ramfs", true, true, true},
    {EXT4_SUPER_MAGIC, "ext4", true, true, false},  // also ext2 and ext3
    {XFS_SUPER_MAGIC, "xfs", true, true, false},
    {F2FS_SUPER_MAGIC, "f2fs", true, true, false},
    {BTRFS_SUPER_MAGIC, "btrfs", false, false, false, true},
};

const FilesystemKind kUnknown{};

}  // namespace

const FilesystemKind& FilesystemByMagic(unsigned long magic)
{
    for (const FilesystemKind& kind : kFilesystems)
        if (kind.magic == magic)
            return kind;
    return kUnknown;
}

const FilesystemKind& FilesystemOf(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return kUnknown;
    return FilesystemByMagic(static_cast<unsigned long>(fs.f_type));
}

}  // namespace compat
