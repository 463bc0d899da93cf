// Provides the table of filesystem types (filesystems.h), its look-ups, and
// the decision whether a directory's filesystem changes behind this kernel.
#include "compat/system/filesystems.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "compat/system/mounts.h"

namespace compat {

namespace {

constexpr unsigned long kFuseMagic = 0x65735546;

// One line a filesystem: magic, mount table type, counts subdirectory
// links, may spread over instances, in memory, subvolumes, changes behind
// this kernel.
// The local ones with no quirk are listed for the reader; a type not listed
// is such a one all the same.
constexpr FilesystemKind kFilesystems[] = {
    {TMPFS_MAGIC, "tmpfs", true, true, true, false, false},
    {RAMFS_MAGIC, "ramfs", true, true, true, false, false},
    {EXT4_SUPER_MAGIC, "ext4", true, true, false, false, false},  // also ext2 and ext3
    {XFS_SUPER_MAGIC, "xfs", true, true, false, false, false},
    {F2FS_SUPER_MAGIC, "f2fs", true, true, false, false, false},
    {BTRFS_SUPER_MAGIC, "btrfs", false, false, false, true, false},
    {0x2fc12fc1, "zfs", false, false, false, false, false},
    {0xca451a4e, "bcachefs", false, false, false, false, false},
    {MSDOS_SUPER_MAGIC, "vfat", false, false, false, false, false},
    {0x2011bab0, "exfat", false, false, false, false, false},
    {0x7366746e, "ntfs3", false, false, false, false, false},
    {OVERLAYFS_SUPER_MAGIC, "overlay", false, false, false, false, false},
    // Network filesystems: other clients and the server change them.
    {NFS_SUPER_MAGIC, "nfs", false, false, false, false, true},  // NFS 2, 3
    {NFS_SUPER_MAGIC, "nfs4", false, false, false, false, true},  // NFS 4, the same magic
    {0xff534d42, "cifs", false, false, false, false, true},       // SMB through cifs.ko
    {0xff534d42, "smb3", false, false, false, false, true},
    {0xfe534d42, "smb2", false, false, false, false, true},
    {SMB_SUPER_MAGIC, "smbfs", false, false, false, false, true},  // the old SMB client
    {V9FS_MAGIC, "9p", false, false, false, false, true},          // QEMU's and WSL's shared folders
    {0x00c36400, "ceph", false, false, false, false, true},
    {AFS_FS_MAGIC, "afs", false, false, false, false, true},     // kAFS
    {AFS_SUPER_MAGIC, "afs", false, false, false, false, true},  // OpenAFS
    {0x0bd00bd0, "lustre", false, false, false, false, true},
    {CODA_SUPER_MAGIC, "coda", false, false, false, false, true},
    {0x20030528, "pvfs2", false, false, false, false, true},  // OrangeFS
    {0x47504653, "gpfs", false, false, false, false, true},
    {0x19830326, "beegfs", false, false, false, false, true},
    {0x786f4256, "vboxsf", false, false, false, false, true},  // VirtualBox's shared folders
    // Cluster filesystems on a shared disk: the other nodes change them.
    {0x7461636f, "ocfs2", false, false, false, false, true},
    {0x01161970, "gfs2", false, false, false, false, true},
    // FUSE: its daemon serves what lies beneath it (sshfs, rclone, s3fs,
    // gvfs, bindfs, glusterfs, virtiofs), except on a local block device,
    // where every change passes through this kernel (ntfs-3g).
    {kFuseMagic, "fuse", false, false, false, false, true},
    {kFuseMagic, "virtiofs", false, false, false, false, true},
    {kFuseMagic, "fuseblk", false, false, false, false, false},
};

const FilesystemKind kUnknown{};

const FilesystemKind* RowByName(const std::string& type)
{
    for (const FilesystemKind& kind : kFilesystems)
        if (type == kind.lpName)
            return &kind;
    return nullptr;
}

// The row that decides by the magic alone: one the table knows, not FUSE's.
const FilesystemKind* DecidingRow(unsigned long magic)
{
    const FilesystemKind& kind = FilesystemByMagic(magic);
    return &kind != &kUnknown && magic != kFuseMagic ? &kind : nullptr;
}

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

bool ChangesBehindKernel(unsigned long magic, const std::string& mountType)
{
    if (const FilesystemKind* kind = DecidingRow(magic))
        return kind->bChangesBehind;
    const FilesystemKind* byName = RowByName(mountType);
    if (byName == nullptr && mountType.compare(0, 5, "fuse.") == 0)
        byName = RowByName("fuse");
    if (byName != nullptr)
        return byName->bChangesBehind;
    // A FUSE filesystem whose mount cannot be found may be any daemon's.
    return magic == kFuseMagic;
}

bool ChangesBehindKernel(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    const auto magic = static_cast<unsigned long>(fs.f_type);
    // The mount table is read only where the magic does not decide.
    return ChangesBehindKernel(magic, DecidingRow(magic) != nullptr ? std::string() : MountTypeOf(fd));
}

RemoteSetting& TheRemoteSetting()
{
    static RemoteSetting setting = RemoteSetting::kAutomatic;
    return setting;
}

bool ChangesBehindKernel(const std::string& path)
{
    const RemoteSetting setting = TheRemoteSetting();
    if (setting != RemoteSetting::kAutomatic)
        return setting == RemoteSetting::kAlways;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool bBehind = ChangesBehindKernel(fd);
    close(fd);
    return bBehind;
}

}  // namespace compat
