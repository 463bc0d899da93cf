// Filesystems that can change without this kernel seeing it: which types
// are taken for such (a table of types), the type of a mount as the mount
// table gives it, and which interface serves a tree there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "compat/mounts.h"
#include "compat/remote_filesystems.h"
#include "layer_test_support.h"

namespace {

using layertest::Checks;
using layertest::TempDir;

constexpr unsigned long kFuse = 0x65735546;

TEST(ChangesBehindKernel, DecidesByTheMagicAndForFuseByTheMountType)
{
    struct Case {
        unsigned long magic;
        const char* lpMountType;
        bool bExpected;
    };
    const Case kCases[] = {
        // Network filesystems: the magic decides, whatever the mount table says.
        {0x6969, "nfs", true},
        {0x6969, "nfs4", true},
        {0x6969, "", true},
        {0xff534d42, "cifs", true},
        {0xff534d42, "smb3", true},
        {0xfe534d42, "smb2", true},
        {0x517b, "smbfs", true},
        {0x01021997, "9p", true},
        {0x00c36400, "ceph", true},
        {0x6b414653, "afs", true},
        {0x5346414f, "afs", true},
        {0x0bd00bd0, "lustre", true},
        {0x7461636f, "ocfs2", true},
        {0x01161970, "gfs2", true},
        {0x786f4256, "vboxsf", true},
        // FUSE: the mount table's type decides; only fuseblk is local.
        {kFuse, "fuse.sshfs", true},
        {kFuse, "fuse.bindfs", true},
        {kFuse, "fuse.glusterfs", true},
        {kFuse, "fuse.rclone", true},
        {kFuse, "fuse", true},
        {kFuse, "virtiofs", true},
        {kFuse, "fuseblk", false},
        {kFuse, "", true},  // no mount found: any daemon's
        {kFuse, "fuseblkx", true},
        // Local filesystems, by magic; a local magic is never overruled.
        {0x01021994, "tmpfs", false},
        {0xef53, "ext4", false},
        {0xef53, "nfs4", false},
        {0x58465342, "xfs", false},
        {0x9123683e, "btrfs", false},
        {0x2fc12fc1, "zfs", false},
        {0x794c7630, "overlay", false},
        // A magic the table does not know: the mount table's type decides.
        {0x12345678, "nfs4", true},
        {0x12345678, "cifs", true},
        {0x12345678, "fuse.sshfs", true},
        {0x12345678, "fuseblk", false},
        {0x12345678, "ext4", false},
        {0x12345678, "somefs", false},
        {0x12345678, "", false},
        {0x12345678, "fuse", true},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(compat::ChangesBehindKernel(c.magic, c.lpMountType), c.bExpected)
            << std::hex << c.magic << " " << c.lpMountType;
}

// A tmpfs of a private namespace, and a tmpfs mounted inside it: the type
// of each directory's own mount, and no poll for either.
TEST(ChangesBehindKernel, TellsTheMountOfADirectoryByTheMountTable)
{
    TempDir temp;
    const std::string mnt = temp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    LAYER_EXPECT_CHILD_REPORT(layertest::RunInChildWithTmpfs(mnt, [&] {
        Checks checks;
        layertest::MakeDirectories(checks, {mnt + "/inner", mnt + "/inner/deep", mnt + "/beside"});
        checks.That(mount("inner", (mnt + "/inner").c_str(), "ramfs", 0, nullptr) == 0, "inner mount");
        checks.That(mkdir((mnt + "/inner/deep").c_str(), 0755) == 0, "mkdir in the inner mount");
        struct Case {
            std::string path;
            const char* lpType;
        };
        const Case kCases[] = {{mnt, "tmpfs"}, {mnt + "/beside", "tmpfs"}, {mnt + "/inner", "ramfs"},
                               {mnt + "/inner/deep", "ramfs"}};
        for (const Case& c : kCases)
        {
            const int fd = open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            checks.That(fd >= 0, c.path + ": " + strerror(errno));
            const std::string type = compat::MountTypeOf(fd);
            checks.That(type == c.lpType, c.path + " is on " + type);
            checks.That(!compat::ChangesBehindKernel(fd), c.path + " taken for a remote filesystem");
            close(fd);
        }
        return checks.Report();
    }));
}

TEST(ChangesBehindKernel, FollowsTheTestsSetting)
{
    TempDir temp;
    struct Case {
        compat::RemoteSetting setting;
        std::string path;
        bool bExpected;
    };
    const Case kCases[] = {
        {compat::RemoteSetting::kAutomatic, temp.path(), false},
        {compat::RemoteSetting::kAlways, temp.path(), true},
        {compat::RemoteSetting::kNever, temp.path(), false},
        {compat::RemoteSetting::kAutomatic, temp / "missing", false},
    };
    for (const Case& c : kCases)
    {
        compat::TheRemoteSetting() = c.setting;
        EXPECT_EQ(compat::ChangesBehindKernel(c.path), c.bExpected) << c.path << " " << static_cast<int>(c.setting);
    }
    compat::TheRemoteSetting() = compat::RemoteSetting::kAutomatic;
}

}  // namespace
