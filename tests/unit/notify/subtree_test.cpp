// A subtree watch over either interface stays complete while the tree
// grows: new directories deep down, files made before the layer sees their
// directory, a directory removed and made again, symlinks not followed, a
// queue that overflows, and trees deeper than PATH_MAX. Renames are the
// tree events' tests (tree_events_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "compat/notify/handles.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using compat::TreeBackend;
using namespace testsupport;

INSTANTIATE_TEST_SUITE_P(Backends, Subtree, testing::Values(TreeBackend::kInotify, TreeBackend::kFanotify),
                         [](const testing::TestParamInfo<TreeBackend>& info) { return BackendName(info.param); });

TEST_P(Subtree, DeepNewDirectoriesAreWatchedAtOnce)
{
    Start(kDirName);
    MakeDirs(In("a/b/c/d"));
    MakeDir(In("a/b/c/d/e"));
    ExpectSignalThenRearm("mkdir -p a/b/c/d, then a/b/c/d/e");
    MakeDir(In("a/b/c/d/e/f"));
    ExpectSignalThenRearm("a directory inside the newest one");
}

TEST_P(Subtree, FilesMadeInANewDirectoryBeforeItsWatchSignal)
{
    Start(kFileName);
    MakeDirs(In("a/b"));
    EXPECT_TRUE(Quiet(h())) << "directories do not match the file-name filter";
    MakeDir(In("n"));
    Touch(In("n/f"));  // before the layer has seen n
    ExpectSignalThenRearm("a file in a directory made just before");
    Touch(In("a/b/g"));
    ExpectSignalThenRearm("a file in a directory made earlier");
}

TEST_P(Subtree, RemovedAndRecreatedDirectoryIsWatchedAgain)
{
    Start(kDirName, {"a/b"});
    Rmdir(In("a/b"));
    Rmdir(In("a"));
    MakeDirs(In("a/b"));
    ExpectSignalThenRearm("removed and made again");
    MakeDir(In("a/b/c"));
    ExpectSignalThenRearm("inside the new one");
}

TEST_P(Subtree, SymlinksAreNotFollowed)
{
    Start(kBoth);
    MakeDirs(Outside() + "/sub");
    Symlink(Outside(), In("link"));
    ExpectSignalThenRearm("the symlink itself is a name");
    MakeDir(Outside() + "/x");
    MakeDir(Outside() + "/sub/y");
    Touch(Outside() + "/f");
    EXPECT_TRUE(Quiet(h())) << "changes behind a symlink";
}

TEST_P(Subtree, QueueOverflowSignalsAndPicksUpWhatWasMissed)
{
    Start(kDirName);
    int maxQueued = 16384;
    const char* lpLimit = backend_ == TreeBackend::kFanotify ? "/proc/sys/fs/fanotify/max_queued_events"
                                                             : "/proc/sys/fs/inotify/max_queued_events";
    if (FILE* file = fopen(lpLimit, "r"))
    {
        if (fscanf(file, "%d", &maxQueued) != 1)
            maxQueued = 16384;
        fclose(file);
    }
    // Nothing reads the queue meanwhile: the last directories' events are
    // lost.
    const int count = maxQueued + 64;
    const int rootFd = open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(mkdirat(rootFd, ("d" + std::to_string(i)).c_str(), 0755), 0) << Errno();
    close(rootFd);
    ExpectSignalThenRearm("overflow");
    MakeDir(In("d" + std::to_string(count - 1) + "/x"));
    ExpectSignalThenRearm("inside a directory whose creation was lost");
}

TEST_P(Subtree, TreesDeeperThanPathMaxAreWatchedToTheBottom)
{
    // Each level through the one above: the whole path is longer than any
    // single call takes.
    const std::string name(60, 'd');
    int fd = open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t depth = 0;
    for (size_t length = Root().size(); length <= 2 * PATH_MAX; length += name.size() + 1, ++depth)
    {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << Errno();
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << Errno();
        close(fd);
        fd = next;
    }
    watch_ = std::make_unique<Watch>(Root(), TRUE, kBoth);
    ASSERT_TRUE(watch_->ok()) << watch_->error();

    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    close(file);
    ExpectSignalThenRearm("a file at depth " + std::to_string(depth));
    ASSERT_EQ(mkdirat(fd, "new", 0755), 0);
    ExpectSignalThenRearm("a directory at the bottom");
    const int fdNew = openat(fd, "new", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fdNew, 0);
    ASSERT_EQ(mkdirat(fdNew, "x", 0755), 0);
    ExpectSignalThenRearm("inside the new bottom directory");
    close(fdNew);
    close(fd);
}

}  // namespace
