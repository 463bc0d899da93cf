// Provides the table of filesystems that can change without this kernel
// seeing it (remote_filesystems.h) and the decision for a directory.
#include "compat/remote_filesystems.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include "compat/mounts.h"
#include "compat/sys.h"

namespace compat {

namespace {

constexpr unsigned long kFuseMagic = 0x65735546;

// One line a filesystem: statfs magic, mount table type, whether it can
// change without this kernel seeing it. The local ones are listed for the
// reader; a type not listed is local all the same.
constexpr ChangesBehindRow kRows[] = {
    // Network filesystems: other clients and the server change them.
    {0x6969, "nfs", true},       // NFS 2, 3
    {0x6969, "nfs4", true},      // NFS 4 (the same magic)
    {0xff534d42, "cifs", true},  // SMB through cifs.ko
    {0xff534d42, "smb3", true},
    {0xfe534d42, "smb2", true},
    {0x517b, "smbfs", true},     // the old SMB client
    {0x01021997, "9p", true},    // 9P: QEMU and WSL shared folders
    {0x00c36400, "ceph", true},
    {0x6b414653, "afs", true},   // kAFS
    {0x5346414f, "afs", true},   // OpenAFS
    {0x0bd00bd0, "lustre", true},
    {0x73757245, "coda", true},
    {0x20030528, "pvfs2", true},  // OrangeFS
    {0x47504653, "gpfs", true},
    {0x19830326, "beegfs", true},
    {0x786f4256, "vboxsf", true},  // VirtualBox shared folders
    // Cluster filesystems on a shared disk: the other nodes change them.
    {0x7461636f, "ocfs2", true},
    {0x01161970, "gfs2", true},
    // FUSE: its daemon serves what lies beneath it (sshfs, rclone, s3fs,
    // gvfs, bindfs, glusterfs, virtiofs), except on a local block device,
    // where every change passes through this kernel (ntfs-3g).
    {kFuseMagic, "fuse", true},
    {kFuseMagic, "virtiofs", true},
    {kFuseMagic, "fuseblk", false},
    // Local filesystems.
    {0x01021994, "tmpfs", false},
    {0x858458f6, "ramfs", false},
    {0xef53, "ext4", false},  // also ext2 and ext3
    {0x58465342, "xfs", false},
    {0x9123683e, "btrfs", false},
    {0xf2f52010, "f2fs", false},
    {0x2fc12fc1, "zfs", false},
    {0xca451a4e, "bcachefs", false},
    {0x4d44, "vfat", false},
    {0x2011bab0, "exfat", false},
    {0x7366746e, "ntfs3", false},
    {0x794c7630, "overlay", false},
};

const ChangesBehindRow* RowByMagic(unsigned long magic)
{
    for (const ChangesBehindRow& row : kRows)
        if (row.magic == magic)
            return &row;
    return nullptr;
}

const ChangesBehindRow* RowByName(const std::string& type)
{
    for (const ChangesBehindRow& row : kRows)
        if (type == row.lpName)
            return &row;
    return nullptr;
}

// The row that decides by the magic alone: one the table knows, not FUSE's.
const ChangesBehindRow* DecidingRow(unsigned long magic)
{
    const ChangesBehindRow* row = RowByMagic(magic);
    return row != nullptr && magic != kFuseMagic ? row : nullptr;
}

}  // namespace

bool ChangesBehindKernel(unsigned long magic, const std::string& mountType)
{
    if (const ChangesBehindRow* row = DecidingRow(magic))
        return row->bChangesBehind;
    const ChangesBehindRow* byName = RowByName(mountType);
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
