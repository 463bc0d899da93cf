// The mount table as the layer reads it, and the mounts below a watched
// root: other filesystems mounted below it are not entered, with /proc or,
// without it, through paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "compat/notify/handles.h"
#include "compat/system/mounts.h"
#include "support/skip.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using namespace testsupport;

// The mount must be in place before the watch starts, so the body runs as a callback once there is
// a tmpfs on root/mnt. Its checks are gathered in Checks and handed back as a report for the outer
// macro to judge.
TEST(Mounts, OtherFilesystemsBelowTheRootAreNotEntered)
{
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/mnt");
    MakeDirs(root + "/plain");
    SUPPORT_EXPECT_CHILD_REPORT(testsupport::RunInChildWithTmpfs(root + "/mnt", [&] {
        Checks checks;
        // Made before the watch, so that its creation can't signal and the tree already holds a
        // directory below the mount point when the watch starts.
        testsupport::MakeDirectories(checks, {root + "/mnt/sub"});
        const HANDLE h = WatchChecked(checks, root, TRUE, kBoth, "watch");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        // One change deep in the mount and one directly in its root: entering the mount at either
        // level would signal.
        testsupport::MakeDirectories(checks, {root + "/mnt/sub/x", root + "/mnt/y"});
        checks.That(Quiet(h), "a change on the filesystem mounted below signalled");
        // The control: without it, a watch that never reports anything would pass the quiet check
        // above. It has to come second, since its signal would spoil that check.
        testsupport::MakeDirectories(checks, {root + "/plain/z"});
        checks.That(Signalled(h), "a change on the root's own filesystem");
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

TEST(Mounts, WithoutProcTreesAreWatchedThroughPathsAndStayOnTheirFilesystem)
{
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/mnt");
    MakeDirs(root + "/old");
    SUPPORT_EXPECT_CHILD_REPORT(testsupport::RunInChildWithTmpfs(root + "/mnt", [&] {
        Checks checks;
        // Watched once with /proc, so that nothing of it is taken for granted.
        const HANDLE before = WatchChecked(checks, root, TRUE, kBoth, "watch with /proc");
        // MNT_DETACH takes /proc out of the tree even while something still uses it.
        if (umount2("/proc", MNT_DETACH) != 0)
            return "skip: cannot unmount /proc here: " + Errno();
        const HANDLE h = WatchChecked(checks, root, TRUE, kBoth, "watch");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        testsupport::MakeDirectories(checks, {root + "/mnt/x"});
        checks.That(Quiet(h), "a change on the filesystem mounted below signalled");
        testsupport::MakeDirectories(checks, {root + "/a", root + "/a/b", root + "/a/b/c"});
        // FindNextChangeNotification arms the handle again; without it the next step could pass on
        // this step's signal.
        checks.That(Signalled(h) && FindNextChangeNotification(h), "new directories");
        // One lands in a directory made since the watch began, the other in one that was there at
        // its start; a signal for either satisfies the check.
        testsupport::MakeDirectories(checks, {root + "/a/b/c/d", root + "/old/e"});
        checks.That(Signalled(h) && FindNextChangeNotification(h), "inside them");
        // Only d can report this one, and d was itself made a step earlier, so new directories
        // must go on being picked up.
        testsupport::MakeDirectories(checks, {root + "/a/b/c/d/e"});
        checks.That(Signalled(h), "inside a directory watched without /proc");
        FindCloseChangeNotification(h);
        FindCloseChangeNotification(before);
        return checks.Report();
    }));
}

TEST(MountTable, ListsTheRootUnderTheIdStatxGives)
{
    std::vector<compat::MountEntry> mounts;
    ASSERT_TRUE(compat::ReadMountTable(mounts));
    struct statx stx;
    ASSERT_EQ(statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &stx), 0);
    // statx can succeed without filling in a field that was asked for; unless this bit is set,
    // stx_mnt_id can't be relied on.
    ASSERT_TRUE(stx.stx_mask & STATX_MNT_ID);
    const compat::MountEntry* lpRoot = nullptr;
    for (const compat::MountEntry& mount : mounts)
        if (mount.id == stx.stx_mnt_id)
            lpRoot = &mount;
    // In a chroot whose root is no mount's root, the kernel lists no mount
    // there.
    const bool rootIsMountRoot =
        !(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    // Where the kernel doesn't report the mount-root attribute, rootIsMountRoot is true, so a
    // missing entry goes on to fail below instead of ending here.
    if (lpRoot == nullptr && !rootIsMountRoot)
        SUPPORT_SKIP_OR_FAIL("the root of this process is not the root of a mount (a chroot): the table lists none there");
    ASSERT_NE(lpRoot, nullptr);
    EXPECT_EQ(lpRoot->mountPoint, "/");
}

TEST(MountTable, UndoesOctalEscapes)
{
    struct Case {
        std::string field;
        std::string expected;
    };
    // A backslash and three octal digits make one byte: \040 is 4 * 8 = 32, a space, and \377 is
    // 255. Anything else stays as written: 8 is no octal digit, \04 is a digit short, and a final
    // backslash has none.
    const Case kCases[] = {
        {"/plain", "/plain"},
        {"/with\\040space", "/with space"},
        {"/a\\011tab\\012newline", "/a\ttab\nnewline"},
        {"/back\\134slash", "/back\\slash"},
        {"/\\377byte", "/\xff" "byte"},
        {"/not\\08octal", "/not\\08octal"},
        {"/short\\04", "/short\\04"},
        {"/end\\", "/end\\"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(compat::UnescapeMountField(c.field.data(), c.field.size()), c.expected) << c.field;
}

}  // namespace
