// The tree suite's shapes on real filesystems: ext4 (with d_type and
// without), xfs and btrfs on loop devices, overlayfs over a lower layer and
// a FUSE filesystem (bindfs), each made and mounted inside the tests' private
// mount namespace. Each row runs the common shapes and the filesystem's own
// (btrfs: subvolumes and a snapshot in the tree; overlayfs: directories of
// the lower layer), as root and as uid 65534, with no miss and no false
// notice, and the tree root printed is the filesystem's mount point. On
// btrfs, as uid 65534, a subvolume removed by rmdir takes its watch along.
//
// 150 rounds a row by default; DIRWATCH_FS_ROUNDS sets their number (1,500
// with DIRWATCH_LONG=1), DIRWATCH_SEED repeats a run.
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filesystems.h"
#include "harness.h"
#include "reliability.h"
#include "tracer.h"
#include "tree_shapes.h"

namespace e2e {

using namespace testsupport;

namespace {

class FilesystemRow : public IdentityRowTest<Filesystem> {
protected:
    void SetUp() override
    {
        IdentityRowTest<Filesystem>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const Filesystem& fs = *GetParam().row;
        const std::string why = WhyNot(fs);
        if (!why.empty())
            SUPPORT_SKIP_OR_FAIL(std::string(fs.name) + ": " + why);
        MakeDir(At("scratch"));
        MountTmpfs(At("scratch"), "1200m");
        MakeDir(At("fs"));
        ASSERT_FALSE(HasFailure());
        std::string problem;
        if (!fs.make(At("scratch"), At("fs"), &mounted_, &problem))
        {
            if (!KernelHas(fs.type))
                SUPPORT_SKIP_OR_FAIL(std::string(fs.name) + ": the kernel has no " + fs.type + " (" + problem + ")");
            FAIL() << fs.name << ": " << problem;
        }
        // The second filesystem of the shapes, inside this one.
        MakeDir(At("fs/other"));
        other_ = std::make_unique<TmpfsMount>(At("fs/other"), "mode=0755,size=16m", MS_NOSUID | MS_NODEV);
        ASSERT_EQ(other_->why(), "");
    }

    void TearDown() override
    {
        // Before the case directory goes: the second filesystem, then the
        // filesystem, its loop device or its daemon.
        other_.reset();
        EXPECT_EQ(mounted_.Release(), "");
        IdentityRowTest<Filesystem>::TearDown();
    }

    Mounted mounted_;
    std::unique_ptr<TmpfsMount> other_;
};

TEST_P(FilesystemRow, TreeShapes)
{
    const Filesystem& fs = *GetParam().row;
    TreeRun run;
    run.label = std::string("[fs] ") + fs.name + " " + IdentityName(GetParam().identity);
    run.identity = GetParam().identity;
    run.base = At("fs");
    run.root = At("fs");  // its own mount point, not the sandbox's
    run.rounds = EnvNumber("DIRWATCH_FS_ROUNDS", LongRun() ? 1500 : 150);
    run.seed = SuiteSeed();
    run.cases = TreeShapes();
    run.cases.insert(run.cases.end(), fs.cases.begin(), fs.cases.end());
    run.once = fs.once;
    printf("%s: %s\n", run.label.c_str(), fs.quirks);
    RunTreeRounds(run);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, FilesystemRow, testing::ValuesIn(Cases(Filesystems())), CaseName());

// As uid 65534 the program watches each directory of the tree (inotify): a
// new directory is opened, then watched, then listed, and what is made in
// it before the watch must be in that listing (on btrfs a descriptor lists
// only what was there when it was opened, until it is rewound). The program
// is held at that watch (ptrace) while the test makes a directory inside,
// so the window is certain.
class FilesystemRowAsUser : public FilesystemRow {
protected:
    // The program as uid 65534 watching fs/w, its tree the filesystem's;
    // fs/top there for the changes. Start it before use.
    std::unique_ptr<Session> WatchAsUser()
    {
        for (const char* dir : {"fs/w", "fs/top"})
            if (access(At(dir).c_str(), F_OK) != 0)
                MakeDir(At(dir));
        return std::make_unique<Session>(WatchLaunch(At("fs/w"), Identity::Unprivileged), At("fs/w"), At("fs"));
    }
};

TEST_P(FilesystemRowAsUser, MadeBetweenTheOpenAndTheWatch)
{
    const std::string x = At("fs/top/x");
    const std::unique_ptr<Session> watching = WatchAsUser();
    Session& session = *watching;
    ASSERT_TRUE(session.Start());
    Ledger& ledger = session.ledger;
    ledger.Before(Kind::Tree);
    std::string why;
    ASSERT_TRUE(AtTheWatchOf(
        session.program.Pid(), x, [&] { MakeDir(x); }, [&] { MakeDir(x + "/inner"); }, &why))
        << why;
    ASSERT_TRUE(ledger.Close("top/x made, top/x/inner made between its open and its watch"));
    for (const char* probe : {"/probe", "/inner/probe"})
    {
        ledger.Before(Kind::Tree);
        MakeDir(x + probe);
        ASSERT_TRUE(ledger.Close(std::string("a directory made: top/x") + probe));
    }
    ExpectNoMissNorFalseNotice(ledger);
    EXPECT_EQ(session.program.Stderr(), "");
}

std::vector<IdentityCase<Filesystem>> AsUser(const std::vector<Filesystem>& rows)
{
    std::vector<IdentityCase<Filesystem>> cases;
    for (const Filesystem& row : rows)
        cases.push_back(IdentityCase<Filesystem>{Identity::Unprivileged, &row});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Filesystems, FilesystemRowAsUser, testing::ValuesIn(AsUser(Filesystems())), CaseName());

// The inotify watches the process pid holds, as the kernel lists them.
size_t WatchesOf(pid_t pid)
{
    size_t watches = 0;
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* dir = opendir(fdinfo.c_str());
    if (dir == nullptr)
        return 0;
    for (const std::string& name : EntryNames(dir))
    {
        const std::string text = ReadFileText(fdinfo + "/" + name);
        for (size_t at = text.find("inotify wd:"); at != std::string::npos; at = text.find("inotify wd:", at + 1))
            ++watches;
    }
    closedir(dir);
    return watches;
}

// As uid 65534 on btrfs: a subvolume removed by rmdir, whose own watch gets
// no IN_DELETE_SELF, takes its watch with it all the same.
class SubvolumeAsUser : public FilesystemRowAsUser {};

TEST_P(SubvolumeAsUser, ARemovedSubvolumeLeavesNoWatch)
{
    const std::unique_ptr<Session> watching = WatchAsUser();
    Session& session = *watching;
    ASSERT_TRUE(session.Start());
    Ledger& ledger = session.ledger;
    const size_t before = WatchesOf(session.program.Pid());
    ASSERT_GT(before, 0u);

    ledger.Before(Kind::Tree);
    const std::string create = "btrfs -q subvolume create '" + At("fs/top/sv") + "'";
    ASSERT_EQ(system(create.c_str()), 0) << create;
    ASSERT_TRUE(ledger.Close("a subvolume made: top/sv"));
    EXPECT_EQ(WatchesOf(session.program.Pid()), before + 1) << "the subvolume is watched";

    ledger.Before(Kind::Tree);
    ASSERT_EQ(rmdir(At("fs/top/sv").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(ledger.Close("the subvolume removed: rmdir top/sv"));
    EXPECT_EQ(WatchesOf(session.program.Pid()), before) << "the removed subvolume's watch stays";
    ExpectNoMissNorFalseNotice(ledger);
    EXPECT_EQ(session.program.Stderr(), "");
}

std::vector<IdentityCase<Filesystem>> Btrfs(const std::vector<Filesystem>& rows)
{
    std::vector<IdentityCase<Filesystem>> cases;
    for (const IdentityCase<Filesystem>& c : AsUser(rows))
        if (strcmp(c.row->type, "btrfs") == 0)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SubvolumeAsUser, testing::ValuesIn(Btrfs(Filesystems())), CaseName());

}  // namespace
}  // namespace e2e
