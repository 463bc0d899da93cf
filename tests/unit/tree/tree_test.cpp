// The inotify tree (DirTree) built and rescanned on its own: each directory
// held once, in little memory, and a rescan that finds what changed while
// no event was read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "compat/tree/dir_tree.h"
#include "watch_support.h"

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

}  // namespace
