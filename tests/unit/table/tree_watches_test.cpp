// A tree's watches spread over several inotify instances: an overflow of one
// queue is caught up by a rescan; a user out of instances gets a tree on
// fewer, just as complete; running out of descriptors is no worse than on
// one instance; and the table stays small. A directory moved between the
// instances' parts of the tree is a rename case (tree_events_test.cpp).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compat/notify/backends.h"
#include "compat/notify/handles.h"
#include "compat/windows.h"
#include "compat/tree/dir_tree.h"
#include "spread_tree.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using namespace testsupport;

// Runs body(root, checks) in a child with a tmpfs of its own on temp and the
// directory root made in it, the walks on `threads` threads and `instances`
// instances at most; gives back its report.
std::string InFreshRoot(const TempDir& temp, unsigned threads, unsigned instances,
                        const std::function<std::string(const std::string&, Checks&)>& body)
{
    return RunInChildWithTmpfs(temp.path(), [&] {
        Settings settings(threads, instances);
        Checks checks;
        const std::string root = temp / "root";
        if (mkdir(root.c_str(), 0755) != 0)
            return "mkdir: " + Errno();
        return body(root, checks);
    });
}

// Waits for h to be signalled and re-arms it; false if it was not.
bool SignalledThenRearmed(HANDLE h)
{
    return WaitForMultipleObjects(1, &h, FALSE, kDeadline) == WAIT_OBJECT_0 && FindNextChangeNotification(h);
}

int MaxQueuedEvents()
{
    int maxQueued = 16384;
    if (FILE* file = fopen("/proc/sys/fs/inotify/max_queued_events", "re"))
    {
        if (fscanf(file, "%d", &maxQueued) != 1)
            maxQueued = 16384;
        fclose(file);
    }
    return maxQueued;
}

// One queue overflows while another holds a change of its own: the wait
// signals, the rescan finds what the lost events told of, the other queue's
// change is kept, and each directory still has exactly one watch.
TEST(SpreadTree, AnOverflowOfOneQueueRescans)
{
    TempDir temp;
    SUPPORT_EXPECT_CHILD_REPORT(InFreshRoot(temp, 4, 4, [&](const std::string& root, Checks& checks) {
        std::vector<std::string> tops;
        for (int i = 0; i < 8; ++i)
        {
            tops.push_back(root + "/a" + std::to_string(i));
            if (mkdir(tops.back().c_str(), 0755) != 0)
                return "mkdir: " + Errno();
        }
        const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        if (h == INVALID_HANDLE_VALUE)
            return "FindFirstChangeNotificationW: " + std::to_string(GetLastError());
        const std::vector<int> fds = InotifyInstances();
        checks.That(fds.size() == 4, "instances: " + std::to_string(fds.size()));
        const auto watches = WatchesByInode(fds);
        const size_t full = watches.at(InodeOf(tops[0]))[0].instance;
        std::string other;
        for (const std::string& top : tops)
            if (watches.at(InodeOf(top))[0].instance != full)
                other = top;
        if (other.empty())
            return std::string("every top directory in one instance");

        // Nothing reads the queues meanwhile: the first one's last events
        // are lost.
        const int count = MaxQueuedEvents() + 64;
        for (int i = 0; i < count; ++i)
            if (mkdir((tops[0] + "/d" + std::to_string(i)).c_str(), 0755) != 0)
                return "mkdir: " + Errno();
        if (mkdir((other + "/kept").c_str(), 0755) != 0)
            return "mkdir: " + Errno();
        checks.That(SignalledThenRearmed(h), "no notice of the overflow");
        ExpectOneWatchEach(checks, fds, root, "after the rescan");
        for (const std::string& dir : {tops[0] + "/d" + std::to_string(count - 1), other + "/kept"})
        {
            if (mkdir((dir + "/x").c_str(), 0755) != 0)
                return "mkdir: " + Errno();
            checks.That(SignalledThenRearmed(h), "no notice inside " + dir.substr(root.size()));
        }
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// In a child with a user namespace of its own: its limit of inotify
// instances set to `value`.
std::string LimitInstances(int value)
{
    const std::string why = testsupport::SkipReportUnless(testsupport::EnterUserNamespace());
    if (!why.empty())
        return why;
    if (!testsupport::WriteFileText("/proc/sys/user/max_inotify_instances", std::to_string(value)))
        return "skip: cannot set the namespace's limit of inotify instances: " + Errno();
    return "";
}

// A user with fewer instances left than the tree would use gets a tree on
// as many as there are, never a failure, and just as complete: a deep new
// directory, a move between parents and a directory made in the moved one
// all signal, and each directory has exactly one watch.
TEST(SpreadTree, UsesFewerInstancesWhenTheUserHasNoMore)
{
    TempDir temp;
    for (const int limit : {1, 2, 3})
    {
        SCOPED_TRACE("limit " + std::to_string(limit));
        SUPPORT_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(temp.path(), [&] {
            Settings settings(4, 4);
            Checks checks;
            const std::string root = temp / "root";
            if (!testsupport::MakeDirectories(checks, {root, root + "/a", root + "/a/deep", root + "/b", root + "/b/c"}))
                return checks.Report();
            const std::string why = LimitInstances(limit);
            if (!why.empty())
                return why;
            const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
            if (h == INVALID_HANDLE_VALUE)
                return "FindFirstChangeNotificationW: " + std::to_string(GetLastError());
            const std::vector<int> fds = InotifyInstances();
            checks.That(fds.size() == static_cast<size_t>(limit), "instances: " + std::to_string(fds.size()));
            ExpectOneWatchEach(checks, fds, root, "after the walk");
            checks.That(mkdir((root + "/a/deep/new").c_str(), 0755) == 0 && SignalledThenRearmed(h),
                        "no notice of a deep new directory");
            checks.That(rename((root + "/b/c").c_str(), (root + "/a/deep/c").c_str()) == 0 && SignalledThenRearmed(h),
                        "no notice of the move");
            checks.That(mkdir((root + "/a/deep/c/x").c_str(), 0755) == 0 && SignalledThenRearmed(h),
                        "no notice inside the moved directory");
            ExpectOneWatchEach(checks, fds, root, "after the changes");
            FindCloseChangeNotification(h);
            return checks.Report();
        }));
    }
}

// A complete tree of the given fanout numbered breadth first and cut at
// `count` directories below root, as the benchmarks make it.
void MakeTree(const std::string& root, size_t count, size_t fanout)
{
    std::vector<std::string> dirs{root};
    for (size_t parent = 0; dirs.size() < count + 1; ++parent)
    {
        for (size_t k = 0; k < fanout && dirs.size() < count + 1; ++k)
        {
            dirs.push_back(dirs[parent] + "/d" + std::to_string(k));
            if (mkdir(dirs.back().c_str(), 0755) != 0)
                return;
        }
    }
}

// Threads that meet on an instance add the watches of their other
// subdirectories first, or wait their turn where every one's instance is
// taken: either way the walk and a rescan watch every directory, once; on
// a tree made just now and on one settled for longer than the walk takes
// a directory's status time for proof that its watch is its own.
TEST(SpreadTree, ThreadsThatMeetOnAnInstanceStillWatchEveryDirectoryOnce)
{
    TempDir temp;
    struct Row {
        bool bTaken;
        bool bSettled;
    };
    for (const Row row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}})
    {
        const bool bTaken = row.bTaken;
        const bool bSettled = row.bSettled;
        SCOPED_TRACE(std::string(bTaken ? "every instance taken" : "the instances as the threads find them") +
                     (bSettled ? ", settled" : ", just made"));
        SUPPORT_EXPECT_CHILD_REPORT(InFreshRoot(temp, 8, 4, [&](const std::string& root, Checks& checks) {
            compat::TheWalkSettings().bInstancesTaken = bTaken;
            MakeTree(root, 3000, 5);
            size_t expected = 3001;
            // One listing with many subdirectories in it.
            checks.That(mkdir((root + "/wide").c_str(), 0755) == 0, "mkdir: " + Errno());
            for (int i = 0; i < 600; ++i)
                checks.That(mkdir((root + "/wide/w" + std::to_string(i)).c_str(), 0755) == 0, "mkdir: " + Errno());
            expected += 601;
            if (bSettled)
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            SpreadTree spread(4);
            int rootWd = 0;
            checks.That(spread.tree().Build(root, rootWd) == 0, "walk: " + Errno());
            checks.That(spread.tree().DirectoryCount() == expected,
                        "watched " + std::to_string(spread.tree().DirectoryCount()) + " of " +
                            std::to_string(expected));
            ExpectOneWatchEach(checks, spread.fds(), root, "after the walk");
            checks.That(spread.tree().Rescan() == 0, "rescan: " + Errno());
            checks.That(spread.tree().DirectoryCount() == expected,
                        "after a rescan, watched " + std::to_string(spread.tree().DirectoryCount()));
            ExpectOneWatchEach(checks, spread.fds(), root, "after the rescan");
            return checks.Report();
        }));
    }
}

// Whether a subtree watch of root can be had with only `free` descriptors
// left, its tree on `instances` instances at most (in a child).
std::string WatchWithFreeDescriptors(const std::string& root, int free, unsigned instances, bool& bWatched)
{
    const std::string report = testsupport::RunInChild([&]() -> std::string {
        Settings settings(1, instances);
        const std::string why = LeaveFreeDescriptors(256, free);
        if (!why.empty())
            return why;
        const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        if (h != INVALID_HANDLE_VALUE)
            return "watched";
        return GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? "failed" : "code " + std::to_string(GetLastError());
    });
    bWatched = report == "watched";
    return report == "watched" || report == "failed" ? "" : report;
}

// Descriptors that run out during the walk on several instances are never
// a failure that one instance would not have: for every number of free
// descriptors, where a tree on one instance can be had, so can one that may
// spread.
TEST(SpreadTree, RunningOutOfDescriptorsIsNoWorseThanOnOneInstance)
{
    TempDir temp;
    SUPPORT_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(temp.path(), [&] {
        Checks checks;
        const std::string root = temp / "root";
        if (!testsupport::MakeDirectories(checks, {root, root + "/a", root + "/a/b", root + "/a/b/c", root + "/d"}))
            return checks.Report();
        bool bEverFailed = false;
        for (int free = 1; free <= 24; ++free)
        {
            bool bOne = false;
            bool bSpread = false;
            std::string why = WatchWithFreeDescriptors(root, free, 1, bOne);
            if (why.empty())
                why = WatchWithFreeDescriptors(root, free, 4, bSpread);
            if (!why.empty())
                return "with " + std::to_string(free) + " free: " + why;
            bEverFailed |= !bOne;
            checks.That(bSpread || !bOne, "with " + std::to_string(free) +
                                              " free descriptors one instance watches the tree and four fail");
        }
        checks.That(bEverFailed, "one instance never ran out of descriptors: the case shows nothing");
        return checks.Report();
    }));
}

// Spread over the most instances, 100,000 directories are each watched
// once, and the table and the names still take less than 64 bytes each.
TEST(SpreadTree, KeepsLessThan64BytesPerDirectoryAt100000)
{
    TempDir temp;
    SUPPORT_EXPECT_CHILD_REPORT(InFreshRoot(temp, 0, 0, [&](const std::string& root, Checks& checks) {
        MakeTree(root, 100000, 6);
        SpreadTree spread(compat::kMostInstances);
        int rootWd = 0;
        checks.That(spread.tree().Build(root, rootWd) == 0, "walk: " + Errno());
        checks.That(spread.tree().Instances() == compat::kMostInstances,
                    "instances used: " + std::to_string(spread.tree().Instances()));
        checks.That(spread.tree().DirectoryCount() == 100001,
                    "watched " + std::to_string(spread.tree().DirectoryCount()));
        ExpectOneWatchEach(checks, spread.fds(), root, "after the walk");
        const double table =
            static_cast<double>(spread.tree().MemoryBytes()) / static_cast<double>(spread.tree().DirectoryCount());
        printf("[instances] %zu directories on %u instances: table and names %.1f bytes each\n",
               spread.tree().DirectoryCount(), spread.tree().Instances(), table);
        checks.That(table < 64, "the table takes " + std::to_string(table) + " bytes per directory");
        return checks.Report();
    }));
}

}  // namespace
