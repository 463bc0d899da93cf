// The inotify tree (DirTree) built and rescanned on its own: each directory
// held once, in little memory, a rescan that finds what changed while no
// event was read, and directories whose listing the kernel refuses.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "compat/tree/dir_tree.h"
#include "watch_support.h"

namespace {

// The listing refused, as a failing disk or procfs refuses it: while
// g_refusedErrno is set, a directory named g_refusedName fails its listing
// with it, from its g_refusedAfter + 1-th read on.
std::atomic<int> g_refusedErrno{0};
std::atomic<int> g_refusedAfter{0};
const char* g_refusedName = "";
std::atomic<int> g_refusedReads{0};

bool IsRefusedDirectory(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t cch = readlink(link, target, sizeof target - 1);
    if (cch <= 0)
        return false;
    target[cch] = '\0';
    const char* lpName = strrchr(target, '/');
    return lpName != nullptr && strcmp(lpName + 1, g_refusedName) == 0;
}

}  // namespace

// In place of the C library's: the layer's walk lists through this one.
extern "C" ssize_t getdents64(int fd, void* buffer, size_t cb)
{
    const int err = g_refusedErrno.load();
    if (err != 0 && IsRefusedDirectory(fd) && g_refusedReads.fetch_add(1) >= g_refusedAfter.load())
    {
        errno = err;
        return -1;
    }
    return syscall(SYS_getdents64, fd, buffer, cb);
}

namespace {

using namespace layertest;
using namespace testsupport;

// The table behind a subtree watch, on its own: what it holds.
TEST(DirTree, HoldsEachDirectoryOnceInLittleMemory)
{
    TempDir temp;
    const int fd = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t made = 0;
    for (int i = 0; i < 40; ++i)
    {
        const std::string top = "t" + std::to_string(i);
        ASSERT_EQ(mkdirat(fd, top.c_str(), 0755), 0);
        ++made;
        for (int j = 0; j < 50; ++j)
        {
            ASSERT_EQ(mkdirat(fd, (top + "/s" + std::to_string(j)).c_str(), 0755), 0);
            ++made;
        }
        const int file = openat(fd, (top + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        close(file);
        ASSERT_EQ(symlinkat("..", fd, (top + "/up").c_str()), 0);
    }
    close(fd);

    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd, 0);
    {
        compat::DirTree tree(inotifyFd, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        int rootWd = 0;
        ASSERT_EQ(tree.Build(temp.path(), rootWd), 0);
        EXPECT_GT(rootWd, 0);
        EXPECT_EQ(tree.DirectoryCount(), made + 1) << "the root and each directory once; no symlink, no file";
        EXPECT_LT(tree.MemoryBytes(), 64 * tree.DirectoryCount());
        EXPECT_EQ(tree.Rescan(), 0);
        EXPECT_EQ(tree.DirectoryCount(), made + 1) << "a rescan finds the same directories";
        // Removed and made while no event is read: a rescan drops the one
        // and adds the other.
        for (int j = 0; j < 50; ++j)
            ASSERT_EQ(rmdir((temp / "t0/s" + std::to_string(j)).c_str()), 0);
        MakeDir(temp / "t1/s0/new");
        EXPECT_EQ(tree.Rescan(), 0);
        EXPECT_EQ(tree.DirectoryCount(), made + 1 - 50 + 1);
    }
    close(inotifyFd);
}

// A directory whose listing the kernel refuses is skipped, as one that may
// not be read is: the rest of the tree is held, and so is what its listing
// gave before it failed. Only the root's own listing failing, or a shortage
// of the process, ends the walk with its errno.
struct RefusedRow {
    const char* name;
    const char* refused;  // the directory whose listing fails ("" for the root)
    int err;
    int after;            // reads that go through first
    int built;            // what Build gives
};

void PrintTo(const RefusedRow& row, std::ostream* os)
{
    *os << row.name;
}

class RefusedListing : public testing::TestWithParam<RefusedRow> {
protected:
    void TearDown() override { g_refusedErrno = 0; }
};

TEST_P(RefusedListing, SkipsTheDirectoryAndHoldsTheRest)
{
    const RefusedRow& row = GetParam();
    TempDir temp;
    MakeDirs(temp / "ok/a/b");
    MakeDirs(temp / "refused/x/y");
    MakeDir(temp / "partial");
    // More than one read of the walk's listing holds.
    constexpr int kPartial = 2000;
    for (int i = 0; i < kPartial; ++i)
        MakeDir(temp / "partial/entry-with-a-longer-name-" + std::to_string(i));
    const std::string root = temp.path();
    g_refusedName = row.refused[0] != '\0' ? row.refused : root.c_str() + root.rfind('/') + 1;
    g_refusedAfter = row.after;
    g_refusedReads = 0;
    g_refusedErrno = row.err;

    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd, 0);
    {
        compat::DirTree tree(inotifyFd, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        int rootWd = 0;
        EXPECT_EQ(tree.Build(root, rootWd), row.built) << strerror(row.built);
        EXPECT_GT(g_refusedReads.load(), row.after) << "the listing was never refused";
        if (row.built == 0)
        {
            // The root, ok, ok/a, ok/a/b, refused, partial: always. Below
            // refused, nothing; of partial, what its first reads gave.
            const size_t held = tree.DirectoryCount();
            if (std::string(row.refused) == "refused")
                EXPECT_EQ(held, 6u + kPartial);
            else
            {
                EXPECT_GT(held, 6u + 2u) << "what the first read gave is kept";
                EXPECT_LT(held, 6u + 2u + kPartial) << "the listing did fail";
            }
        }
    }
    close(inotifyFd);
}

INSTANTIATE_TEST_SUITE_P(
    DirTree, RefusedListing,
    testing::Values(RefusedRow{"IoErrorBelow", "refused", EIO, 0, 0},
                    RefusedRow{"InvalidBelowAsOnProcfs", "refused", EINVAL, 0, 0},
                    RefusedRow{"IoErrorAfterAFirstRead", "partial", EIO, 1, 0},
                    RefusedRow{"IoErrorOfTheRoot", "", EIO, 0, EIO},
                    RefusedRow{"ShortageBelow", "refused", ENOMEM, 0, ENOMEM}),
    [](const testing::TestParamInfo<RefusedRow>& info) { return info.param.name; });

}  // namespace
