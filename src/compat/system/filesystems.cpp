// Provides the table of filesystem types (filesystems.h), its look-ups, and
// the decision whether a directory's filesystem changes behind this kernel.
#include "compat/system/filesystems.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "compat/system/mounts.h"
#include "compat/system/unique_fd.h"

namespace compat {

namespace {

constexpr unsigned long kFuseMagic = 0x65735546;

// A row of the table: its magic and mount table type, then its quirks by
// name; a quirk not named is false.
class Row {
public:
    constexpr Row(unsigned long magic, const char* name) : kind_{magic, name} {}
    constexpr Row CountsSubdirectoryLinks() const { return With(&FilesystemKind::countsSubdirectoryLinks); }
    constexpr Row MaySpread() const { return With(&FilesystemKind::maySpread); }
    constexpr Row InMemory() const { return With(&FilesystemKind::inMemory); }
    constexpr Row Subvolumes() const { return With(&FilesystemKind::subvolumes); }
    constexpr Row ChangesBehind() const { return With(&FilesystemKind::changesBehind); }
    constexpr operator FilesystemKind() const { return kind_; }

private:
    constexpr Row With(bool FilesystemKind::*quirk) const
    {
        Row row = *this;
        row.kind_.*quirk = true;
        return row;
    }

    FilesystemKind kind_;
};

// One line a filesystem. The local ones with no quirk are listed for the
// reader; a type not listed is such a one all the same.
constexpr FilesystemKind kFilesystems[] = {
    Row(TMPFS_MAGIC, "tmpfs").CountsSubdirectoryLinks().MaySpread().InMemory(),
    Row(RAMFS_MAGIC, "ramfs").CountsSubdirectoryLinks().MaySpread().InMemory(),
    Row(EXT4_SUPER_MAGIC, "ext4").CountsSubdirectoryLinks().MaySpread(),  // also ext2 and ext3
    Row(XFS_SUPER_MAGIC, "xfs").CountsSubdirectoryLinks().MaySpread(),
    Row(F2FS_SUPER_MAGIC, "f2fs").CountsSubdirectoryLinks().MaySpread(),
    Row(BTRFS_SUPER_MAGIC, "btrfs").Subvolumes(),
    Row(0x2fc12fc1, "zfs"),
    Row(0xca451a4e, "bcachefs"),
    Row(MSDOS_SUPER_MAGIC, "vfat"),
    Row(0x2011bab0, "exfat"),
    Row(0x7366746e, "ntfs3"),
    Row(OVERLAYFS_SUPER_MAGIC, "overlay"),
    // Network filesystems: other clients and the server change them.
    Row(NFS_SUPER_MAGIC, "nfs").ChangesBehind(),   // NFS 2, 3
    Row(NFS_SUPER_MAGIC, "nfs4").ChangesBehind(),  // NFS 4, the same magic
    Row(0xff534d42, "cifs").ChangesBehind(),       // SMB through cifs.ko
    Row(0xff534d42, "smb3").ChangesBehind(),
    Row(0xfe534d42, "smb2").ChangesBehind(),
    Row(SMB_SUPER_MAGIC, "smbfs").ChangesBehind(),  // the old SMB client
    Row(V9FS_MAGIC, "9p").ChangesBehind(),          // QEMU's and WSL's shared folders
    Row(0x00c36400, "ceph").ChangesBehind(),
    Row(AFS_FS_MAGIC, "afs").ChangesBehind(),     // kAFS
    Row(AFS_SUPER_MAGIC, "afs").ChangesBehind(),  // OpenAFS
    Row(0x0bd00bd0, "lustre").ChangesBehind(),
    Row(CODA_SUPER_MAGIC, "coda").ChangesBehind(),
    Row(0x20030528, "pvfs2").ChangesBehind(),  // OrangeFS
    Row(0x47504653, "gpfs").ChangesBehind(),
    Row(0x19830326, "beegfs").ChangesBehind(),
    Row(0x786f4256, "vboxsf").ChangesBehind(),  // VirtualBox's shared folders
    // Cluster filesystems on a shared disk: the other nodes change them.
    Row(0x7461636f, "ocfs2").ChangesBehind(),
    Row(0x01161970, "gfs2").ChangesBehind(),
    // FUSE: its daemon serves what lies beneath it (sshfs, rclone, s3fs,
    // gvfs, bindfs, glusterfs, virtiofs), except on a local block device,
    // where every change passes through this kernel (ntfs-3g).
    Row(kFuseMagic, "fuse").ChangesBehind(),
    Row(kFuseMagic, "virtiofs").ChangesBehind(),
    Row(kFuseMagic, "fuseblk"),
};

const FilesystemKind kUnknown{};

const FilesystemKind* RowByName(const std::string& type)
{
    for (const FilesystemKind& kind : kFilesystems)
        if (type == kind.name)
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
        return kind->changesBehind;
    const FilesystemKind* byName = RowByName(mountType);
    if (byName == nullptr && mountType.compare(0, 5, "fuse.") == 0)
        byName = RowByName("fuse");
    if (byName != nullptr)
        return byName->changesBehind;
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
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ChangesBehindKernel(fd.get());
}

}  // namespace compat
