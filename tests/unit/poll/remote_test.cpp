// Filesystems that can change without this kernel seeing it: which types
// are taken for such (a table of types), the type of a mount as the mount
// table gives it; and the poll beside the kernel's watch there: its thread,
// one notice for a change both see, a tree followed as it changes, the
// watched directory gone or moved. (The notices of each kind of change the
// poll alone finds are in handles_test.cpp, with the kernel's.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "compat/system/mounts.h"
#include "compat/system/filesystems.h"
#include "compat/poll/poll.h"
#include "compat/system/sys.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using namespace testsupport;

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
    SUPPORT_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(mnt, [&] {
        Checks checks;
        MakeDirectories(checks, {mnt + "/inner", mnt + "/inner/deep", mnt + "/beside"});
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

// A watch has a poll, on a thread of its own named dirwatch-poll, only
// where its filesystem is taken for one that changes behind this kernel;
// the thread ends once the watch is closed.
TEST(RemotePoll, RunsOnAThreadOfItsOwnOnlyWhereTheFilesystemChangesBehindTheKernel)
{
    const PollScope poll(false);
    struct Case {
        compat::RemoteSetting setting;
        BOOL bSubtree;
        size_t threads;
    };
    const Case kCases[] = {
        {compat::RemoteSetting::kAlways, FALSE, 1},
        {compat::RemoteSetting::kAlways, TRUE, 1},
        {compat::RemoteSetting::kNever, FALSE, 0},
        {compat::RemoteSetting::kNever, TRUE, 0},
    };
    TempDir temp;
    MakeDirs(temp / "a/b");
    ASSERT_EQ(PollThreads(), 0u);
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.setting)) + (c.bSubtree ? " tree" : " directory"));
        compat::TheRemoteSetting() = c.setting;
        {
            const Watch watch(temp.path(), c.bSubtree, kDirName);
            ASSERT_TRUE(watch.ok()) << watch.error();
            EXPECT_EQ(PollThreads(), c.threads);
        }
        EXPECT_TRUE(PollThreadsSettle(0)) << "the poll goes on after its watch was closed";
    }
    // The filesystem of a temporary directory, as it is.
    compat::TheRemoteSetting() = compat::RemoteSetting::kAutomatic;
    for (const BOOL bSubtree : {FALSE, TRUE})
    {
        const Watch watch(temp.path(), bSubtree, kDirName);
        ASSERT_TRUE(watch.ok()) << watch.error();
        EXPECT_EQ(PollThreads(), compat::ChangesBehindKernel(temp.path()) ? 1u : 0u);
    }
}

// A change the kernel's watch and the poll both see gives one notice: the
// poll hands over only what no event told.
TEST(RemotePoll, AChangeBothSeeGivesOneNotice)
{
    const PollScope poll(false);
    struct Case {
        const char* lpWhat;
        BOOL bSubtree;
        DWORD filter;
        void (*change)(const std::string& root);
    };
    const Case kCases[] = {
        {"a file made in the directory", FALSE, kFileName, [](const std::string& root) { Touch(root + "/f"); }},
        {"a file renamed in the directory", FALSE, kFileName,
         [](const std::string& root) { Rename(root + "/old", root + "/new"); }},
        {"a directory made in the directory", FALSE, kDirName, [](const std::string& root) { MakeDir(root + "/d"); }},
        {"a directory made deep in the tree", TRUE, kDirName, [](const std::string& root) { MakeDir(root + "/a/b/d"); }},
        {"a directory renamed deep in the tree", TRUE, kDirName,
         [](const std::string& root) { Rename(root + "/a/b", root + "/a/c"); }},
        {"a directory removed deep in the tree", TRUE, kDirName,
         [](const std::string& root) { EXPECT_EQ(rmdir((root + "/a/b").c_str()), 0); }},
        {"a subtree moved in", TRUE, kDirName,
         [](const std::string& root) { Rename(root + "/../outside", root + "/a/in"); }},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.lpWhat);
        TempDir temp;
        const std::string root = temp / "root";
        MakeDirs(root + "/a/b");
        MakeDirs(temp / "outside/x/y");
        Touch(root + "/old");
        const Watch watch(root, c.bSubtree, c.filter);
        ASSERT_TRUE(watch.ok()) << watch.error();
        const HANDLE h = watch.h();
        c.change(root);
        ASSERT_TRUE(Signalled(h));
        ASSERT_TRUE(FindNextChangeNotification(h));
        EXPECT_TRUE(QuietWhilePolled(h)) << "a second notice";
    }
}

// The poll alone: a directory removed from the tree with what it holds, a
// subtree moved in and changed deep down, a directory made again where one
// was removed: each is one notice, and the poll goes on to the bottom of
// what came in.
TEST(RemotePoll, FollowsTheTreeAsItChangesBehindTheKernel)
{
    const PollScope poll(true);
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/a/b/c");
    MakeDirs(temp / "outside/x/y");
    const Watch watch(root, TRUE, kDirName);
    ASSERT_TRUE(watch.ok()) << watch.error();
    const HANDLE h = watch.h();
    struct Step {
        const char* lpWhat;
        void (*change)(const std::string& temp);
    };
    const Step kSteps[] = {
        {"a subtree moved in", [](const std::string& t) { Rename(t + "/outside", t + "/root/a/in"); }},
        {"a directory made deep in what moved in", [](const std::string& t) { MakeDir(t + "/root/a/in/x/y/z"); }},
        {"a subtree removed", [](const std::string& t) { RemoveTree(t + "/root/a/b"); }},
        {"the same name made again", [](const std::string& t) { MakeDir(t + "/root/a/b"); }},
        {"a directory made in the one made again", [](const std::string& t) { MakeDir(t + "/root/a/b/c"); }},
        {"a subtree moved out", [](const std::string& t) { Rename(t + "/root/a/in", t + "/out"); }},
    };
    for (const Step& step : kSteps)
    {
        SCOPED_TRACE(step.lpWhat);
        step.change(temp.path());
        ASSERT_TRUE(Signalled(h));
        ASSERT_TRUE(FindNextChangeNotification(h));
        EXPECT_TRUE(QuietWhilePolled(h)) << "a second notice";
    }
    // Out of the tree, no longer polled.
    MakeDir(temp / "out/x/gone");
    EXPECT_TRUE(QuietWhilePolled(h));
}

// A subtree moved from one directory of the tree to another, the poll
// alone: the two directories whose names changed are one change, one
// notice, though a round lists many directories between the two.
TEST(RemotePoll, ASubtreeMovedWithinTheTreeIsOneNotice)
{
    const PollScope poll(true);
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/a/sub/x/y");
    for (int i = 0; i < 2000; ++i)
        MakeDirs(root + "/m/" + std::to_string(i));
    MakeDir(root + "/z");
    const Watch watch(root, TRUE, kDirName);
    ASSERT_TRUE(watch.ok()) << watch.error();
    const HANDLE h = watch.h();
    for (const auto& move : {std::make_pair("/a/sub", "/z/sub"), std::make_pair("/z/sub", "/a/sub")})
    {
        SCOPED_TRACE(std::string(move.first) + " to " + move.second);
        Rename(root + move.first, root + move.second);
        ASSERT_TRUE(Signalled(h));
        ASSERT_TRUE(FindNextChangeNotification(h));
        EXPECT_TRUE(QuietWhilePolled(h)) << "a second notice";
    }
    // What moved is followed where it went.
    MakeDir(root + "/a/sub/x/y/new");
    ASSERT_TRUE(Signalled(h));
}

// The sweeps of these tests take minutes: what they find soon, only the
// looks at the directories that changed lately can.
constexpr double kSlowSweeps = 0.00001;

// A directory that changed lately is looked at again long before a sweep
// comes round to it: the first change is one the kernel sees, the next
// ones only the poll can (a sweep could find one of them at most).
TEST(RemotePoll, ADirectoryChangedLatelyIsLookedAtAgainSoon)
{
    const PollScope poll(false);
    compat::PollSettings& settings = compat::ThePollSettings();
    settings.treeCpuShare = kSlowSweeps;
    TempDir temp;
    const std::string root = temp / "root";
    for (int i = 0; i < 2000; ++i)
        MakeDirs(root + "/m/" + std::to_string(i));
    MakeDir(root + "/x");
    const Watch watch(root, TRUE, kDirName);
    ASSERT_TRUE(watch.ok()) << watch.error();
    const HANDLE h = watch.h();
    MakeDir(root + "/x/seen");
    ASSERT_TRUE(Signalled(h));
    ASSERT_TRUE(FindNextChangeNotification(h));
    settings.kernelBlind = true;
    for (int i = 0; i < 3; ++i)
    {
        MakeDir(root + "/x/unseen" + std::to_string(i));
        ASSERT_EQ(WaitOne(h, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "change " << i << " not looked at soon";
        ASSERT_TRUE(FindNextChangeNotification(h));
    }
}

// A subtree moved between two directories that changed lately, each
// looked at in its turn, a: the move comes just after z's look, so that
// a's look finds the first side and gives the notice, z's look, after it,
// finds the other side, which gives none; what moved is watched where it
// went.
TEST(RemotePoll, TheOtherSideOfAMoveFoundAfterItsNoticeGivesNoOther)
{
    const PollScope poll(false);
    compat::PollSettings& settings = compat::ThePollSettings();
    settings.treeCpuShare = kSlowSweeps;
    const int64_t look = settings.lateLookMs * 1000000;
    TempDir temp;
    const std::string root = temp / "root";
    MakeDirs(root + "/a/sub/x/y");
    for (int i = 0; i < 2000; ++i)
        MakeDirs(root + "/m/" + std::to_string(i));
    MakeDir(root + "/z");
    const Watch watch(root, TRUE, kDirName);
    ASSERT_TRUE(watch.ok()) << watch.error();
    const HANDLE h = watch.h();
    const auto notice = [&](const char* what) {
        EXPECT_EQ(WaitOne(h, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << what;
        EXPECT_TRUE(FindNextChangeNotification(h));
    };
    const auto sleepUntil = [](int64_t ns) {
        const int64_t left = ns - compat::NowNs();
        if (left > 0)
            usleep(static_cast<useconds_t>(left / 1000));
    };
    // a looked at from about t0 on every look, z half a look later.
    const int64_t t0 = compat::NowNs();
    MakeDir(root + "/a/seen");
    notice("the kernel's notice in a");
    sleepUntil(t0 + look / 2);
    MakeDir(root + "/z/seen");
    notice("the kernel's notice in z");
    sleepUntil(t0 + look / 2 + 2 * look + look / 10);
    settings.kernelBlind = true;
    Rename(root + "/a/sub", root + "/z/sub");
    notice("the move's first side");
    EXPECT_EQ(WaitOne(h, 2000), static_cast<DWORD>(WAIT_TIMEOUT)) << "a second notice for the move";
    MakeDir(root + "/z/sub/new");
    notice("a directory made in what moved");
}

// The voluntary context switches of the one poll thread of this process
// so far, and its time on the processor (ns); switches -1 where there is
// none.
struct ThreadCount {
    long switches = -1;
    long long cpuNs = 0;
};

ThreadCount PollThreadCount()
{
    ThreadCount count;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const struct dirent* task = readdir(tasks))
        {
            const std::string dir = std::string("/proc/self/task/") + task->d_name;
            std::ifstream comm(dir + "/comm");
            std::string name;
            if (!std::getline(comm, name) || name != "dirwatch-poll")
                continue;
            std::ifstream status(dir + "/status");
            for (std::string line; std::getline(status, line);)
            {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    count.switches = std::stol(line.substr(line.find(':') + 1));
            }
            std::ifstream(dir + "/schedstat") >> count.cpuNs;
        }
        closedir(tasks);
    }
    return count;
}

// A sweep over a tree is spread over its time, in pieces of requests back
// to back, each followed by a rest that pays for it: never a rest between
// two requests, which costs more than the request (the daemon's wake-up
// and the thread's, on FUSE). On a tmpfs every wait of the thread is a
// rest (or the lock): each rest pays for a piece of at least 200 ms at
// its share, and each sweep ends with one.
TEST(RemotePoll, ASweepRestsBetweenPiecesNotBetweenItsRequests)
{
    const PollScope poll(false);
    compat::PollSettings& settings = compat::ThePollSettings();
    settings.treeSweepMs = 50;
    settings.treeCpuShare = compat::PollSettings().treeCpuShare;
    TempDir temp;
    const std::string root = temp / "root";
    for (int i = 0; i < 100; ++i)
        MakeDirs(root + "/" + std::to_string(i) + "/0/1/2/3/4/5/6/7/8");
    const Watch watch(root, TRUE, kDirName);
    ASSERT_TRUE(watch.ok()) << watch.error();
    const ThreadCount before = PollThreadCount();
    ASSERT_GE(before.switches, 0);
    const int64_t start = compat::NowNs();
    usleep(2000000);
    const ThreadCount after = PollThreadCount();
    const int64_t sweeps = (compat::NowNs() - start) / (settings.treeSweepMs * 1000000) + 1;
    const long long pieces = (after.cpuNs - before.cpuNs) / static_cast<long long>(200e6 * settings.treeCpuShare);
    // A rest a piece and a sweep, and a few waits for the lock besides.
    EXPECT_LE(after.switches - before.switches, pieces + sweeps + 10)
        << "over " << sweeps << " sweeps at most, " << pieces << " pieces";
}

// The watched directory, or the root of the watched tree, removed where
// the kernel does not see it: one notice, then every re-arm fails with
// ERROR_FILE_NOT_FOUND, as when the kernel sees it go.
TEST(RemotePoll, AWatchedDirectoryGoneEndsTheWatchAsWhenTheKernelSeesIt)
{
    const PollScope poll(true);
    for (const BOOL bSubtree : {FALSE, TRUE})
    {
        SCOPED_TRACE(bSubtree ? "tree" : "directory");
        TempDir temp;
        const std::string root = temp / "root";
        MakeDirs(root + "/a");
        const Watch watch(root, bSubtree, kDirName);
        ASSERT_TRUE(watch.ok()) << watch.error();
        const HANDLE h = watch.h();
        RemoveTree(root);
        ASSERT_TRUE(Signalled(h));
        for (int rearm = 0; rearm < 2; ++rearm)
        {
            SetLastError(0);
            EXPECT_FALSE(FindNextChangeNotification(h));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
    }
}

// The watched directory renamed, where the kernel sees it and where only
// the poll can: still watched, as anywhere. The poll lists the directory
// itself, not its old path, so it follows it as the kernel's watch does,
// and neither goes silent nor takes it for gone; removed where it went, it
// ends the watch as anywhere.
TEST(RemotePoll, AWatchedDirectoryMovedStaysWatched)
{
    for (const bool kernelBlind : {false, true})
    {
        SCOPED_TRACE(kernelBlind ? "the poll alone" : "the kernel's watch and the poll");
        const PollScope poll(kernelBlind);
        TempDir temp;
        const std::string dir = temp / "dir";
        MakeDir(dir);
        MakeDir(temp / "elsewhere");
        const Watch watch(dir, FALSE, kFileName);
        ASSERT_TRUE(watch.ok()) << watch.error();
        const HANDLE h = watch.h();
        Rename(dir, temp / "elsewhere/moved");
        EXPECT_TRUE(QuietWhilePolled(h));
        Touch(temp / "elsewhere/moved/f");
        ASSERT_TRUE(Signalled(h));
        EXPECT_TRUE(FindNextChangeNotification(h)) << "code " << GetLastError();
        EXPECT_TRUE(QuietWhilePolled(h)) << "a second notice";
        Unlink(temp / "elsewhere/moved/f");
        ASSERT_TRUE(Signalled(h));
        ASSERT_TRUE(FindNextChangeNotification(h));
        Rmdir(temp / "elsewhere/moved");
        ASSERT_TRUE(Signalled(h));
        SetLastError(0);
        EXPECT_FALSE(FindNextChangeNotification(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

}  // namespace
