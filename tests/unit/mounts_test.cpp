// The mounts below a watched root: other filesystems mounted below it are
// not entered, with /proc or, without it, through paths.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <string>

#include "compat/handles.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using testsupport::Checks;
using testsupport::MakeDirs;
using testsupport::TempDir;

// Quiet comes before the change in plain, because a signalled handle stays signalled until it is
// re-armed. With the order reversed, the check of the mounted filesystem could not pass.
TEST(Mounts, OtherFilesystemsBelowTheRootAreNotEntered)
{
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/mnt");
    MakeDirs(root + "/plain");
    SUPPORT_EXPECT_CHILD_REPORT(testsupport::RunInChildWithTmpfs(root + "/mnt", [&] {
        Checks checks;
        // Made before the watch, so that a walk which crossed into the mount would find a
        // directory to watch there, and sub/x below would then signal.
        testsupport::MakeDirectories(checks, {root + "/mnt/sub"});
        const HANDLE h = WatchChecked(checks, root, TRUE, kBoth, "watch");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        testsupport::MakeDirectories(checks, {root + "/mnt/sub/x", root + "/mnt/y"});
        checks.That(Quiet(h), "a change on the filesystem mounted below signalled");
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
        // MNT_DETACH takes /proc out of the tree even while it is in use. Where that is refused,
        // the text returned starts with "skip:" and gives the reason.
        if (umount2("/proc", MNT_DETACH) != 0)
            return "skip: cannot unmount /proc here: " + Errno();
        const HANDLE h = WatchChecked(checks, root, TRUE, kBoth, "watch");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        testsupport::MakeDirectories(checks, {root + "/mnt/x"});
        checks.That(Quiet(h), "a change on the filesystem mounted below signalled");
        // Three levels are made with no call on the handle between them, so the lower two exist
        // before the layer has been asked about the first.
        testsupport::MakeDirectories(checks, {root + "/a", root + "/a/b", root + "/a/b/c"});
        checks.That(Signalled(h) && FindNextChangeNotification(h), "new directories");
        // One change lies in a directory that came after the watch, the other in old, which was
        // there when it started.
        testsupport::MakeDirectories(checks, {root + "/a/b/c/d", root + "/old/e"});
        checks.That(Signalled(h) && FindNextChangeNotification(h), "inside them");
        testsupport::MakeDirectories(checks, {root + "/a/b/c/d/e"});
        checks.That(Signalled(h), "inside a directory watched without /proc");
        FindCloseChangeNotification(h);
        FindCloseChangeNotification(before);
        return checks.Report();
    }));
}

}  // namespace
