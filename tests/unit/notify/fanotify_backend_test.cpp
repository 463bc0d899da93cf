// The tree over fanotify: it serves only the root of a whole filesystem, is
// not chosen for a bind mount of a part, and an ordinary user gets the same
// tree over inotify.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "compat/notify/handles.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using compat::TreeBackend;
using namespace testsupport;

// A tmpfs at temp/fs holding part/inner, and that part bound at temp/bound.
struct BoundPart {
    BoundPart()
    {
        MakeDir(fs);
        tmpfs = std::make_unique<TmpfsMount>(fs);
        MakeDirs(fs + "/part/inner");
        MakeDir(temp / "bound");
        bound = std::make_unique<BindMount>(fs + "/part", temp / "bound");
    }

    TempDir temp;
    const std::string fs = temp / "fs";
    std::unique_ptr<TmpfsMount> tmpfs;
    std::unique_ptr<BindMount> bound;
};

// fanotify marks a whole filesystem, so it serves only where the tree is
// one: the root of a mount that shows its filesystem from the top.
TEST(Fanotify, ServesOnlyTheRootOfAWholeFilesystem)
{
    const BoundPart setup;
    SUPPORT_SKIP_UNLESS_READY(setup.tmpfs->why());
    ASSERT_EQ(setup.bound->why(), "");
    const TempDir& temp = setup.temp;
    const std::string& fs = setup.fs;
    Symlink(fs, temp / "link");

    struct Case {
        const char* lpWhat;
        std::string path;
        bool bServes;
        std::string changed;  // a directory below the root
    };
    const Case kCases[] = {
        {"the root of a tmpfs", fs, true, fs + "/part/inner"},
        {"the root of a tmpfs through a symlink", temp / "link", true, fs + "/part/inner"},
        {"a directory in it", fs + "/part", false, ""},
        {"a bind mount of that directory", temp / "bound", false, ""},
    };
    const ForcedBackend forced(TreeBackend::kFanotify);
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.lpWhat);
        SetLastError(0);
        const Watch watch(c.path, TRUE, kDirName);
        if (!c.bServes)
        {
            EXPECT_FALSE(watch.ok());
            EXPECT_EQ(watch.error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            continue;
        }
        ASSERT_TRUE(watch.ok()) << watch.error();
        MakeDir(c.changed + "/new");
        EXPECT_TRUE(Signalled(watch.h()));
        Rmdir(c.changed + "/new");
    }
}

// Chosen by the layer, a tree never reports a change outside it, even where
// its filesystem goes on beyond it.
TEST(Fanotify, NotChosenForABindMountOfAPart)
{
    const BoundPart setup;
    SUPPORT_SKIP_UNLESS_READY(setup.tmpfs->why());
    ASSERT_EQ(setup.bound->why(), "");
    const TempDir& temp = setup.temp;
    const std::string& fs = setup.fs;
    MakeDirs(fs + "/other");
    const Watch watch(temp / "bound", TRUE, kDirName);
    ASSERT_TRUE(watch.ok()) << watch.error();
    MakeDir(fs + "/other/x");
    MakeDir(fs + "/y");
    EXPECT_TRUE(Quiet(watch.h())) << "a change on the filesystem, outside the part bound";
    MakeDir(temp / "bound/inner/z");
    EXPECT_TRUE(Signalled(watch.h()));
}

// Where the process may not mark a filesystem, inotify serves the same tree
// without a word.
TEST(Fanotify, AnOrdinaryUserGetsTheSameTreeOverInotify)
{
    TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string fs = temp / "fs";
    MakeDir(fs);
    const TmpfsMount tmpfs(fs);
    SUPPORT_SKIP_UNLESS_READY(tmpfs.why());
    const uid_t uid = UnprivilegedUid();
    MakeDirs(fs + "/a/b");
    for (const char* lpRel : {"", "/a", "/a/b"})
        ASSERT_EQ(chown((fs + lpRel).c_str(), uid, uid), 0) << Errno();
    SUPPORT_EXPECT_CHILD_REPORT(RunInChildAs(uid, [&] {
        Checks checks;
        SetLastError(4242);
        const HANDLE h = WatchChecked(checks, fs, TRUE, kDirName, "watch");
        checks.That(GetLastError() == 4242, "the last error changed: " + std::to_string(GetLastError()));
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        testsupport::MakeDirectories(checks, {fs + "/a/b/c"});
        checks.That(Signalled(h) && FindNextChangeNotification(h), "a new directory deep in the tree");
        testsupport::MakeDirectories(checks, {fs + "/a/b/c/d"});
        checks.That(Signalled(h), "inside the new directory");
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

}  // namespace
