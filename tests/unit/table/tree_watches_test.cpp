// A tree's watches spread over several inotify instances: an overflow of one
// queue is caught up by a rescan; a user with few instances left gets a tree
// on its share of them, just as complete; the instances a tree leaves empty
// go back; running out of descriptors is no worse than on one instance; and
// the table stays small. A directory moved between the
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

// The inotify instances of this process, once it holds `count` of them (the
// tree closes those it gives back on a thread of its own); what it holds
// after a few seconds otherwise.
std::vector<int> InotifyInstancesOnce(size_t count)
{
    std::vector<int> fds = InotifyInstances();
    for (int wait = 0; wait < 200 && fds.size() != count; ++wait)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fds = InotifyInstances();
    }
    return fds;
}

// How many more inotify instances this process may make, once it may make
// `count` (the kernel counts an instance closed as held until the watches
// being removed on the system are gone), or after a few seconds: it makes
// them until the kernel refuses one, and closes them again.
size_t FreeInstancesOnce(size_t count)
{
    size_t free = 0;
    for (int wait = 0; wait < 200; ++wait)
    {
        std::vector<int> made;
        for (int fd; made.size() < 4096 && (fd = inotify_init1(IN_CLOEXEC)) >= 0;)
            made.push_back(fd);
        for (const int fd : made)
            close(fd);
        free = made.size();
        if (free >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return free;
}

// The directories below root: a few named ones and `filler` more, so that
// no instance of a few is left without a watch.
bool MakeSpreadTree(Checks& checks, const std::string& root, int filler)
{
    if (!testsupport::MakeDirectories(checks, {root, root + "/a", root + "/a/deep", root + "/b", root + "/b/c", root + "/f"}))
        return false;
    for (int i = 0; i < filler; ++i)
        if (!testsupport::MakeDirectories(checks, {root + "/f/" + std::to_string(i)}))
            return false;
    return true;
}

// The tree is as complete on the instances it has: a deep new directory, a
// move between parents and a directory made in the moved one all signal,
// and each directory has exactly one watch.
void ExpectCompleteTree(Checks& checks, HANDLE h, const std::vector<int>& fds, const std::string& root)
{
    ExpectOneWatchEach(checks, fds, root, "after the walk");
    checks.That(mkdir((root + "/a/deep/new").c_str(), 0755) == 0 && SignalledThenRearmed(h),
                "no notice of a deep new directory");
    checks.That(rename((root + "/b/c").c_str(), (root + "/a/deep/c").c_str()) == 0 && SignalledThenRearmed(h),
                "no notice of the move");
    checks.That(mkdir((root + "/a/deep/c/x").c_str(), 0755) == 0 && SignalledThenRearmed(h),
                "no notice inside the moved directory");
    ExpectOneWatchEach(checks, fds, root, "after the changes");
}

// A user with few instances left gets a tree on its share of them, never a
// failure, and just as complete; the rest stays free for the user's other
// programs (here, this one, which holds some already). Where the limit is
// large beside the instances asked for, the tree opens only those, and
// keeps half of them where the kernel refuses one.
TEST(SpreadTree, TakesItsShareOfTheInstancesLeftAndWatchesAllTheSame)
{
    TempDir temp;
    struct Row {
        int limit;
        int held;  // by this process before the watch
        size_t instances;
        size_t free;  // after the watch
    };
    const Row kRows[] = {
        {1, 0, 1, 0}, {2, 0, 1, 1}, {3, 0, 2, 1}, {12, 5, 4, 3}, {12, 7, 3, 2},
        // 4 asked for under a limit of 64: 3 opened past the first, not 6.
        {64, 61, 2, 1},
    };
    for (const Row& row : kRows)
    {
        SCOPED_TRACE("limit " + std::to_string(row.limit) + ", " + std::to_string(row.held) + " held");
        SUPPORT_EXPECT_CHILD_REPORT(RunInChildWithTmpfs(temp.path(), [&] {
            Settings settings(4, 4);
            Checks checks;
            const std::string root = temp / "root";
            if (!MakeSpreadTree(checks, root, 40))
                return checks.Report();
            const std::string why = LimitInstances(row.limit);
            if (!why.empty())
                return why;
            for (int i = 0; i < row.held; ++i)
                checks.That(inotify_init1(IN_CLOEXEC) >= 0, "an instance held: " + Errno());
            const std::vector<int> held = InotifyInstances();
            const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
            if (h == INVALID_HANDLE_VALUE)
                return "FindFirstChangeNotificationW: " + std::to_string(GetLastError());
            std::vector<int> fds;
            for (const int fd : InotifyInstancesOnce(held.size() + row.instances))
                if (std::find(held.begin(), held.end(), fd) == held.end())
                    fds.push_back(fd);
            checks.That(fds.size() == row.instances, "instances: " + std::to_string(fds.size()));
            const size_t free = FreeInstancesOnce(row.free);
            checks.That(free == row.free, "free after the watch: " + std::to_string(free));
            ExpectCompleteTree(checks, h, fds, root);
            FindCloseChangeNotification(h);
            return checks.Report();
        }));
    }
}

// The inotify instances of this process once each holds a watch (the tree
// closes those it gives back on a thread of its own), or after a few
// seconds.
std::vector<int> InstancesEachWithAWatch()
{
    std::vector<int> fds;
    for (int wait = 0; wait < 200; ++wait)
    {
        fds = InotifyInstances();
        std::vector<bool> watching(fds.size(), false);
        for (const auto& entry : WatchesByInode(fds))
            for (const Place& place : entry.second)
                watching[place.instance] = true;
        if (std::find(watching.begin(), watching.end(), false) == watching.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fds;
}

// Re-arms h for as long as it keeps signalling: the tree has read every
// event of what was done before.
void UntilQuiet(HANDLE h)
{
    while (WaitOne(h, 300) == WAIT_OBJECT_0 && FindNextChangeNotification(h))
    {
    }
}

// A tree gives back the instances it leaves without a watch: after its walk
// (a small tree on many), and once every directory of one is gone. On those
// left, each directory keeps exactly one watch as the tree grows, as a
// directory moves, and through the walk of the whole tree after an
// overflow.
TEST(SpreadTree, GivesBackTheInstancesItLeavesEmpty)
{
    TempDir temp;
    SUPPORT_EXPECT_CHILD_REPORT(InFreshRoot(temp, 4, 32, [&](const std::string& root, Checks& checks) {
        const std::string a = root + "/a";
        if (!testsupport::MakeDirectories(checks, {a, a + "/b"}))
            return checks.Report();
        const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        if (h == INVALID_HANDLE_VALUE)
            return "FindFirstChangeNotificationW: " + std::to_string(GetLastError());
        std::vector<int> fds = InstancesEachWithAWatch();
        checks.That(fds.size() >= 1 && fds.size() <= 3, "instances for 3 directories: " + std::to_string(fds.size()));
        ExpectOneWatchEach(checks, fds, root, "after the walk");

        for (int i = 0; i < 64; ++i)
            checks.That(mkdir((a + "/n" + std::to_string(i)).c_str(), 0755) == 0 && SignalledThenRearmed(h),
                        "no notice of new directory " + std::to_string(i));
        checks.That(rename((a + "/n0").c_str(), (root + "/n0").c_str()) == 0 && SignalledThenRearmed(h),
                    "no notice of the move");
        ExpectOneWatchEach(checks, fds, root, "grown");
        // Nothing reads the queues meanwhile: events are lost, and the tree
        // is walked again.
        const int count = MaxQueuedEvents() + 64;
        for (int i = 0; i < count; ++i)
            if (mkdir((a + "/b/d" + std::to_string(i)).c_str(), 0755) != 0)
                return "mkdir: " + Errno();
        UntilQuiet(h);
        ExpectOneWatchEach(checks, fds, root, "after the rescan");

        RemoveTree(a);
        UntilQuiet(h);
        fds = InstancesEachWithAWatch();
        checks.That(fds.size() <= 2, "instances for 2 directories: " + std::to_string(fds.size()));
        checks.That(mkdir((root + "/n0/z").c_str(), 0755) == 0 && SignalledThenRearmed(h), "no notice once shrunk");
        ExpectOneWatchEach(checks, fds, root, "shrunk");
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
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
            compat::TheWalkSettings().instancesTaken = bTaken;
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
