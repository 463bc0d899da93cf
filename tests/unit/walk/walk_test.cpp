// The walk behind a subtree watch over inotify: the same tree whatever the
// number of threads, complete while directories come and go under it, few
// descriptors however deep, little memory per directory, and the progress
// line on a terminal only; and the share of the inotify instances a tree
// takes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compat/notify/handles.h"
#include "compat/windows.h"
#include "compat/tree/dir_tree.h"
#include "compat/walk/policy.h"
#include "layer_test_support.h"

namespace {

using testsupport::Checks;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::TmpfsMount;
using layertest::Wide;

constexpr DWORD kDeadline = 20000;
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR;

std::string Errno()
{
    return strerror(errno);
}

// The walk's settings for one test, back to their defaults at the end.
using Settings = layertest::WalkSettingsScope;

// A complete tree of the given fanout numbered breadth first and cut at
// `count` directories below root, as the benchmarks make it, with a file
// in every leaf; its directories' paths relative to root, root first ("").
std::vector<std::string> MakeTree(const std::string& root, size_t count, size_t fanout)
{
    std::vector<std::string> dirs{""};
    std::vector<size_t> children{0};
    for (size_t parent = 0; dirs.size() < count + 1; ++parent)
    {
        for (size_t k = 0; k < fanout && dirs.size() < count + 1; ++k)
        {
            const std::string rel = (dirs[parent].empty() ? "" : dirs[parent] + "/") + "d" + std::to_string(k);
            if (mkdir((root + "/" + rel).c_str(), 0755) != 0)
                ADD_FAILURE() << "mkdir " << rel << ": " << Errno();
            dirs.push_back(rel);
            children.push_back(0);
            ++children[parent];
        }
    }
    for (size_t i = 0; i < dirs.size(); ++i)
    {
        if (children[i] != 0)
            continue;
        const int fd = open((root + "/" + dirs[i] + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        close(fd);
    }
    return dirs;
}

// Every directory below root (root included) on its filesystem, by a walk
// of this test's own.
void ListDirectories(const std::string& path, std::vector<std::string>& out)
{
    out.push_back(path);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<std::string> names;
    char buffer[16384];
    for (long cb; (cb = getdents64(fd, buffer, sizeof buffer)) > 0;)
    {
        for (long pos = 0; pos < cb;)
        {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + pos);
            pos += entry->d_reclen;
            if (entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
    }
    close(fd);
    for (const std::string& name : names)
        ListDirectories(path + "/" + name, out);
}

// Makes and removes a probe directory in each of dirs, all below root: each
// probe must signal the tree watch h. A directory whose probe does not is
// named (relative to root) in a failure; the fifth such ends the look.
void ExpectEveryDirectoryWatched(HANDLE h, const std::vector<std::string>& dirs, const std::string& root)
{
    size_t missed = 0;
    for (const std::string& dir : dirs)
    {
        const std::string probe = dir + "/probe";
        ASSERT_EQ(mkdir(probe.c_str(), 0755), 0) << probe << ": " << Errno();
        const bool bSeen = WaitForMultipleObjects(1, &h, FALSE, kDeadline) == WAIT_OBJECT_0;
        ASSERT_TRUE(FindNextChangeNotification(h)) << GetLastError();
        ASSERT_EQ(rmdir(probe.c_str()), 0) << probe << ": " << Errno();
        if (WaitForMultipleObjects(1, &h, FALSE, bSeen ? kDeadline : 0) == WAIT_OBJECT_0)
        {
            ASSERT_TRUE(FindNextChangeNotification(h)) << GetLastError();
        }
        if (!bSeen)
        {
            ADD_FAILURE() << "not watched: " << dir.substr(root.size());
            if (++missed == 5)
                break;
        }
    }
}

// A tree on a fresh inotify instance, built and then rescanned: each time
// `expected` directories are watched.
void ExpectBuiltAndRescanned(const std::string& root, size_t expected)
{
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotifyFd, 0);
    {
        compat::DirTree tree(inotifyFd, kMask);
        int rootWd = 0;
        ASSERT_EQ(tree.Build(root, rootWd), 0);
        EXPECT_EQ(tree.DirectoryCount(), expected);
        EXPECT_EQ(tree.Rescan(), 0);
        EXPECT_EQ(tree.DirectoryCount(), expected) << "a rescan finds the same directories";
    }
    close(inotifyFd);
}

struct WalkCase {
    unsigned threads;
    bool trustLinkCounts;
};

const WalkCase kWalkCases[] = {{1, true}, {2, true}, {3, true}, {4, true}, {8, true}, {1, false}, {4, false}};

std::string CaseName(const WalkCase& c)
{
    return std::to_string(c.threads) + (c.threads == 1 ? " thread" : " threads") +
           (c.trustLinkCounts ? "" : ", every directory listed");
}

// Whatever shares the work, each directory once, and nothing else: files,
// symlinks (to directories too) and another filesystem below stay out.
TEST(Walk, EveryNumberOfThreadsWatchesTheSameDirectories)
{
    TempDir temp;
    const std::string root = temp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::vector<std::string> dirs = MakeTree(root, 3000, 5);
    // A wide directory, a deep chain, symlinks and a mount point.
    ASSERT_EQ(mkdir((root + "/wide").c_str(), 0755), 0);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(mkdir((root + "/wide/w" + std::to_string(i)).c_str(), 0755), 0);
    std::string chain = root + "/chain";
    for (int i = 0; i < 60; ++i, chain += "/c")
        ASSERT_EQ(mkdir(chain.c_str(), 0755), 0);
    ASSERT_EQ(symlink(root.c_str(), (root + "/d0/up").c_str()), 0);
    ASSERT_EQ(symlink("../wide", (root + "/d1/sideways").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/mnt").c_str(), 0755), 0);
    // The mount point is the other filesystem's: not watched either.
    const size_t expected = dirs.size() + 1 + 400 + 60;
    TmpfsMount below(root + "/mnt");
    SUPPORT_SKIP_UNLESS_READY(below.why());
    ASSERT_EQ(mkdir((root + "/mnt/inside").c_str(), 0755), 0);

    for (const WalkCase& c : kWalkCases)
    {
        SCOPED_TRACE(CaseName(c));
        const Settings settings(c.threads, c.trustLinkCounts);
        ExpectBuiltAndRescanned(root, expected);
    }
}

// A walk short of threads or of memory in its helpers: a thread that
// cannot be started, or a helper whose visit cannot get memory, means fewer
// threads, then the calling thread alone; the walk is complete all the
// same, and the setup and a rescan succeed.
TEST(Walk, ShortOfThreadsOrOfMemoryInHelpersItGoesOnWithFewer)
{
    struct Shortage {
        const char* name;
        unsigned threadStarts;     // helpers that may start
        unsigned helperShortages;  // helper visits that fail for want of memory
    };
    const Shortage kShortages[] = {
        {"no helper can be started", 0, 0},
        {"one helper, then no more", 1, 0},
        {"two helpers short of memory once", ~0u, 2},
        {"every helper short of memory", ~0u, 1000000},
        {"one helper, short of memory", 1, 1000000},
    };
    TempDir temp;
    const std::string root = temp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const size_t expected = MakeTree(root, 3000, 5).size();

    for (const Shortage& shortage : kShortages)
    {
        SCOPED_TRACE(shortage.name);
        const Settings settings(4, true);
        compat::TheWalkSettings().threadStarts = shortage.threadStarts;
        compat::TheWalkSettings().helperShortages = shortage.helperShortages;
        ExpectBuiltAndRescanned(root, expected);
        // Each helper that started met its shortage at its first visit
        // (at most the 4 threads of each walk), and none without a helper.
        const unsigned used = shortage.helperShortages - compat::TheWalkSettings().helperShortages;
        const unsigned most = std::min(shortage.helperShortages, 2 * std::min(shortage.threadStarts, 4u));
        const unsigned least = std::min(shortage.helperShortages, shortage.threadStarts == 0 ? 0u : 2u);
        EXPECT_LE(used, most);
        EXPECT_GE(used, least) << "each walk's first helper met its shortage";
    }
}

// Directories made, renamed and removed all through the tree while it is
// walked: once the changes stop and their events are read, every directory
// there is is watched.
TEST(Walk, StaysCompleteWhileTheTreeChanges)
{
    for (const WalkCase& c : kWalkCases)
    {
        if (c.threads != 1 && c.threads != 4)
            continue;
        SCOPED_TRACE(CaseName(c));
        TempDir temp;
        const std::string root = temp / "root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        const std::vector<std::string> made = MakeTree(root, 3000, 6);
        const Settings settings(c.threads, c.trustLinkCounts);

        const unsigned seed = std::random_device()();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::atomic<bool> bStop{false};
        std::atomic<long> changes{0};
        std::thread churn([&] {
            std::mt19937 random(seed);
            std::vector<std::string> dirs(made.begin() + 1, made.end());
            for (long serial = 0; !bStop.load(); ++serial)
            {
                const std::string& dir = dirs[random() % dirs.size()];
                const std::string name = "/n" + std::to_string(serial);
                int done = -1;
                switch (random() % 4)
                {
                case 0:  // a new directory, with more inside it at once
                    done = mkdir((root + "/" + dir + name).c_str(), 0755);
                    if (done == 0)
                    {
                        mkdir((root + "/" + dir + name + "/x").c_str(), 0755);
                        dirs.push_back(dir + name);
                        dirs.push_back(dir + name + "/x");
                    }
                    break;
                case 1:  // moved under another directory
                {
                    const std::string target = dirs[random() % dirs.size()] + name;
                    done = rename((root + "/" + dir).c_str(), (root + "/" + target).c_str());
                    if (done == 0)
                        dirs.push_back(target);
                    break;
                }
                case 2:  // renamed in place
                    done = rename((root + "/" + dir).c_str(), (root + "/" + dir + "-r").c_str());
                    if (done == 0)
                        dirs.push_back(dir + "-r");
                    break;
                default:  // removed when empty
                    done = rmdir((root + "/" + dir).c_str());
                    break;
                }
                if (done == 0)
                    ++changes;
            }
        });
        // Under way before the walk starts, and still after it ended.
        while (changes.load() < 200)
            std::this_thread::yield();
        const HANDLE h =
            FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        const DWORD error = GetLastError();
        const long atEnd = changes.load();
        while (changes.load() < atEnd + 200)
            std::this_thread::yield();
        bStop = true;
        churn.join();
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << error;

        // Every event read: no change for a while.
        while (WaitForMultipleObjects(1, &h, FALSE, 200) == WAIT_OBJECT_0)
        {
            ASSERT_TRUE(FindNextChangeNotification(h)) << GetLastError();
        }
        std::vector<std::string> dirs;
        ListDirectories(root, dirs);
        ASSERT_NO_FATAL_FAILURE(ExpectEveryDirectoryWatched(h, dirs, root));
        printf("[walk] %s: %ld changes while it ran, %zu directories checked after\n", CaseName(c).c_str(),
               changes.load(), dirs.size());
        FindCloseChangeNotification(h);
    }
}

// However deep the tree and however few descriptors the process may have,
// the walk gets to the bottom: past a budget, only every few levels keep
// their descriptor open.
TEST(Walk, DeepBranchingTreesNeedFewDescriptors)
{
    TempDir temp;
    const std::string root = temp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // A comb: at each of 300 levels, the spine goes on and a side branch
    // holds one more directory, so that every level waits with work left.
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    int fd = dup(rootFd);
    size_t expected = 1;
    for (int level = 0; level < 300; ++level)
    {
        ASSERT_EQ(mkdirat(fd, "side", 0755), 0);
        ASSERT_EQ(mkdirat(fd, "side/leaf", 0755), 0);
        ASSERT_EQ(mkdirat(fd, "s", 0755), 0);
        expected += 3;
        const int next = openat(fd, "s", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
    }
    close(fd);
    close(rootFd);

    for (const WalkCase& c : kWalkCases)
    {
        SCOPED_TRACE(CaseName(c));
        SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
            const Settings settings(c.threads, c.trustLinkCounts);
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return "setrlimit: " + Errno();
            Checks checks;
            const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            checks.That(inotifyFd >= 0, "inotify_init1: " + Errno());
            compat::DirTree tree(inotifyFd, kMask);
            int rootWd = 0;
            const int err = tree.Build(root, rootWd);
            checks.That(err == 0, std::string("walk: ") + strerror(err));
            checks.That(tree.DirectoryCount() == expected,
                        "watched " + std::to_string(tree.DirectoryCount()) + " of " + std::to_string(expected));
            return checks.Report();
        }));
    }
}

// The process's table of descriptors (FDSize), and the descriptors open.
size_t TableSize()
{
    FILE* status = fopen("/proc/self/status", "r");
    size_t size = 0;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, "FDSize:", 7) == 0)
            size = strtoul(line + 7, nullptr, 10);
    if (status != nullptr)
        fclose(status);
    return size;
}

size_t OpenDescriptors()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return count;
}

// Grown before a walk's threads start, the table holds what the walk may
// keep open, up to the limit of descriptors, and keeps no descriptor of its
// own; with no descriptor to duplicate it is left as it was.
TEST(Walk, TheDescriptorTableIsGrownAtOnceWithinTheLimit)
{
    struct Case {
        const char* lpName;
        rlim_t limit;  // 0: as it is (at least 4,096)
        bool bValidFd;
        size_t count;
        size_t leastSize;  // 0: no larger than before
        size_t mostSize;
    };
    const Case kCases[] = {
        {"grown", 0, true, 1500, 1500, ~size_t{0}},
        {"to the limit", 200, true, 1500, 128, 256},
        {"no descriptor to duplicate", 0, false, 1500, 0, 0},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.lpName);
        SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_cur < 4096)
                return std::string("skip: a limit of descriptors below 4096");
            if (c.limit != 0)
            {
                limit.rlim_cur = c.limit;
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                    return "setrlimit: " + Errno();
            }
            Checks checks;
            const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            checks.That(fd >= 0, "open /: " + Errno());
            const size_t before = TableSize();
            const size_t open = OpenDescriptors();
            checks.That(before > 0 && before < c.count, "a table of " + std::to_string(before) + " to begin with");
            compat::GrowDescriptorTable(c.bValidFd ? fd : 1 << 20, c.count);
            const size_t after = TableSize();
            const size_t least = c.leastSize != 0 ? c.leastSize : before;
            const size_t most = c.leastSize != 0 ? c.mostSize : before;
            checks.That(after >= least && after <= most, "a table of " + std::to_string(after) + " after");
            checks.That(OpenDescriptors() == open, "descriptors open: " + std::to_string(OpenDescriptors()) +
                                                       " after, " + std::to_string(open) + " before");
            return checks.Report();
        }));
    }
}

// The instances a tree keeps: as many as pay on the processors, at most a
// quarter of the limit, and past its first no more than half of those free,
// as the kernel's refusal tells; it opens twice what it wants to learn that
// only where the limit is small beside what pays.
TEST(Walk, TheTreeKeepsItsShareOfTheInstancesFree)
{
    struct Case {
        unsigned processors;
        long limit;  // -1: unknown
        long held;   // by this user's programs, the tree's first instance among them
        unsigned instances;
        unsigned opened;  // past the first, for a moment
    };
    const Case kCases[] = {
        // A stock limit of 128 on 15 processors: 32 pay, and it asks.
        {15, 128, 2, 32, 62},
        {15, 128, 60, 32, 62},
        {15, 128, 100, 15, 28},
        {15, 128, 126, 2, 2},
        {15, 128, 127, 1, 1},
        {15, 128, 128, 1, 0},
        // A quarter of the limit pays at most; the share of the free below it.
        {15, 40, 2, 10, 18},
        {15, 40, 32, 5, 8},
        {8, 128, 100, 15, 28},
        {8, 128, 50, 18, 34},
        {2, 40, 32, 5, 8},
        // The limit 16 times what pays or more: only what it wants, and half
        // of those where the kernel refuses one.
        {15, 1024, 2, 32, 31},
        {15, 1024, 1000, 13, 24},
        {15, 512, 500, 7, 12},
        {15, 511, 500, 6, 11},
        {2, 128, 100, 6, 5},
        {2, 128, 125, 2, 3},
        // One pays: nothing to open.
        {1, 128, 2, 1, 0},
        {15, 4, 1, 1, 0},
        {15, -1, 2, 32, 31},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::to_string(c.processors) + " processors, a limit of " + std::to_string(c.limit) + ", " +
                     std::to_string(c.held) + " held");
        const unsigned wanted = compat::InstancesThatPay(c.processors, 0, c.limit);
        const unsigned opens = compat::InstancesToOpen(wanted, c.limit);
        const long free = c.limit < 0 ? opens : std::max(c.limit - c.held, 0l);
        const unsigned opened = std::min<unsigned>(opens, static_cast<unsigned>(free));
        EXPECT_EQ(1 + compat::InstancesToKeep(wanted, opened, opened < opens), c.instances);
        EXPECT_EQ(opened, c.opened);
    }
}

// A walk whose first directory's record cannot be had fails as when memory
// cannot be had, and leaves the descriptor it was given closed, as it does
// every other; the next watch of the same tree is whole.
TEST(Walk, AStartWithoutMemoryForItsRecordLeavesNoDescriptorOpen)
{
    TempDir temp;
    const std::string root = temp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    MakeTree(root, 50, 3);
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        const Settings settings(4, true);
        Checks checks;
        const size_t open = OpenDescriptors();
        compat::TheWalkSettings().startShortages = 1;
        SetLastError(0);
        const HANDLE failed = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        checks.That(failed == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_MEMORY,
                    "code " + std::to_string(GetLastError()));
        checks.That(compat::TheWalkSettings().startShortages == 0, "the shortage was met");
        checks.That(OpenDescriptors() == open, "descriptors open: " + std::to_string(OpenDescriptors()) +
                                                   " after, " + std::to_string(open) + " before");
        const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        checks.That(h != INVALID_HANDLE_VALUE, "watched once memory is there: " + std::to_string(GetLastError()));
        if (h != INVALID_HANDLE_VALUE)
            FindCloseChangeNotification(h);
        checks.That(OpenDescriptors() == open, "descriptors open once closed: " + std::to_string(OpenDescriptors()));
        return checks.Report();
    }));
}

// A big tree moved in is walked when its move is read: past the first
// directories, by threads. Every directory of it is watched afterwards.
TEST(Walk, ABigTreeMovedInIsWatchedWhole)
{
    TempDir temp;
    const std::string root = temp / "root";
    const std::string outside = temp / "outside";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    MakeTree(outside, 3000, 6);
    const Settings settings(0, true);
    const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(rename(outside.c_str(), (root + "/moved").c_str()), 0) << Errno();
    ASSERT_EQ(WaitForMultipleObjects(1, &h, FALSE, kDeadline), WAIT_OBJECT_0);
    ASSERT_TRUE(FindNextChangeNotification(h)) << GetLastError();
    std::vector<std::string> dirs;
    ListDirectories(root + "/moved", dirs);
    ASSERT_EQ(dirs.size(), 3001u);
    ASSERT_NO_FATAL_FAILURE(ExpectEveryDirectoryWatched(h, dirs, root));
    FindCloseChangeNotification(h);
}

long StatusKb(const char* lpKey)
{
    FILE* file = fopen("/proc/self/status", "re");
    if (file == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t cbKey = strlen(lpKey);
    while (fgets(line, sizeof line, file) != nullptr)
        if (strncmp(line, lpKey, cbKey) == 0 && line[cbKey] == ':')
            value = atol(line + cbKey + 1);
    fclose(file);
    return value;
}

// 100,000 directories: the table and the names take less than 64 bytes
// each, and so does all the memory the process gained meanwhile.
TEST(Walk, KeepsLessThan64BytesPerDirectoryAt100000)
{
    TempDir temp;
    const std::string root = temp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const TmpfsMount tmpfs(root);
    SUPPORT_SKIP_UNLESS_READY(tmpfs.why());
    const size_t count = MakeTree(root, 100000, 6).size();
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        Checks checks;
        const long before = StatusKb("VmRSS");
        const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        compat::DirTree tree(inotifyFd, kMask);
        int rootWd = 0;
        checks.That(tree.Build(root, rootWd) == 0, "walk: " + Errno());
        const long after = StatusKb("VmRSS");
        checks.That(tree.DirectoryCount() == count, "watched " + std::to_string(tree.DirectoryCount()));
        const double table = static_cast<double>(tree.MemoryBytes()) / static_cast<double>(count);
        const double resident = static_cast<double>(after - before) * 1024.0 / static_cast<double>(count);
        printf("[walk] %zu directories: table and names %.1f bytes each, resident memory %.1f bytes each\n", count,
               table, resident);
        fflush(stdout);
        checks.That(table < 64, "the table takes " + std::to_string(table) + " bytes per directory");
        checks.That(resident < 64, "the process grew by " + std::to_string(resident) + " bytes per directory");
        return checks.Report();
    }));
}

// What a terminal shows of some output: '\r' goes back to the start of the
// line, anything else overwrites.
std::string AsShown(const std::string& output)
{
    std::string line;
    size_t column = 0;
    for (const char c : output)
    {
        if (c == '\r')
        {
            column = 0;
            continue;
        }
        if (column < line.size())
            line[column] = c;
        else
            line.push_back(c);
        ++column;
    }
    return line;
}

// A walk that takes long says how far it is, on a terminal only, in place,
// and leaves nothing behind. The delay is set to nothing, so that every
// walk counts as a long one.
TEST(Walk, ShowsItsProgressOnATerminalOnly)
{
    TempDir temp;
    const std::string root = temp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    MakeTree(root, 300, 4);
    for (const bool bTerminal : {true, false})
    {
        SCOPED_TRACE(bTerminal ? "a terminal" : "a pipe");
        SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
            const Settings settings(2, true);
            compat::TheWalkSettings().progressDelayMs = 0;
            int readFd = -1;
            int writeFd = -1;
            if (bTerminal)
            {
                readFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (readFd < 0 || grantpt(readFd) != 0 || unlockpt(readFd) != 0)
                    return "skip: no pseudo-terminal: " + Errno();
                writeFd = open(ptsname(readFd), O_RDWR | O_NOCTTY | O_CLOEXEC);
            }
            else
            {
                int fds[2];
                if (pipe2(fds, O_CLOEXEC) != 0)
                    return "pipe: " + Errno();
                readFd = fds[0];
                writeFd = fds[1];
            }
            if (writeFd < 0)
                return "open: " + Errno();
            dup2(writeFd, STDERR_FILENO);
            const HANDLE h = FindFirstChangeNotificationW(Wide(root).c_str(), TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
            const DWORD error = GetLastError();
            close(STDERR_FILENO);
            close(writeFd);
            std::string output;
            char buffer[4096];
            for (struct pollfd pfd = {readFd, POLLIN, 0}; poll(&pfd, 1, 500) > 0;)
            {
                const ssize_t cb = read(readFd, buffer, sizeof buffer);
                if (cb <= 0)
                    break;
                output.append(buffer, static_cast<size_t>(cb));
            }
            Checks checks;
            checks.That(h != INVALID_HANDLE_VALUE, "watch: code " + std::to_string(error));
            if (bTerminal)
            {
                checks.That(output.find(std::string("\r") + program_invocation_short_name + ": watching the tree: ") !=
                                    std::string::npos &&
                                output.find(" directories so far") != std::string::npos,
                            "no progress line: \"" + output + "\"");
                checks.That(output.find('\n') == std::string::npos, "a line break: \"" + output + "\"");
                checks.That(AsShown(output).find_first_not_of(' ') == std::string::npos,
                            "left on the terminal: \"" + AsShown(output) + "\"");
            }
            else
            {
                checks.That(output.empty(), "written to a pipe: \"" + output + "\"");
            }
            return checks.Report();
        }));
    }
}

}  // namespace

namespace {

// Each time the tree checks where a directory is, its watch is added again.
// The kernel puts a new mask in place by clearing the old one first, and an
// event that comes in that moment is lost; added to (IN_MASK_ADD), the mask
// is never clear. Here a directory's watch is checked again and again (the
// tree told that it moved in) while another thread makes and removes a
// directory in it: every one of those must be told.
TEST(Walk, AWatchAddedAgainLosesNoEvent)
{
    TempDir dir;
    const std::string x = dir / "x";
    ASSERT_EQ(mkdir(x.c_str(), 0755), 0) << strerror(errno);
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    int rootWd = 0;
    {
        compat::DirTree tree(fd, compat::kTreeMask);
        ASSERT_EQ(tree.Build(dir.path(), rootWd), 0);
        // Its watch as the tree holds it (added to, so left as it is).
        const int xWd = inotify_add_watch(fd, x.c_str(), compat::kTreeMask | IN_MASK_ADD);
        ASSERT_GT(xWd, 0) << strerror(errno);

        constexpr long kMade = 50000;
        std::atomic<long> made{0};
        std::atomic<long> told{0};
        std::thread changes([&] {
            const std::string d = x + "/d";
            for (long i = 0; i < kMade; ++i)
            {
                // Never far ahead of the reader: the queue must not overflow.
                while (i - told.load() > 4000)
                    std::this_thread::yield();
                if (mkdir(d.c_str(), 0755) != 0 || rmdir(d.c_str()) != 0)
                    break;
                made.store(i + 1);
            }
        });
        alignas(struct inotify_event) char moved[sizeof(struct inotify_event) + 16] = {};
        auto* event = reinterpret_cast<struct inotify_event*>(moved);
        event->wd = rootWd;
        event->mask = IN_MOVED_TO | IN_ISDIR;
        event->len = 16;
        strcpy(event->name, "x");
        alignas(struct inotify_event) char buffer[65536];
        long overflows = 0;
        auto read = [&] {
            ssize_t cb;
            while ((cb = ::read(fd, buffer, sizeof buffer)) > 0)
                for (ssize_t pos = 0; pos < cb;)
                {
                    const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + pos);
                    if (e->mask & IN_Q_OVERFLOW)
                        ++overflows;
                    else if (e->wd == xWd && (e->mask & IN_CREATE))
                        told.fetch_add(1);
                    pos += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (made.load() < kMade && std::chrono::steady_clock::now() < deadline)
        {
            compat::WalkFindings findings;
            bool bNameChange = false;
            ASSERT_EQ(tree.OnEvent(*event, findings, bNameChange), 0);
            ASSERT_EQ(tree.EndBatch(findings), 0);  // forgets the parent it opened: checked again next time
            read();
        }
        changes.join();
        for (int i = 0; i < 10 && told.load() < made.load(); ++i)
        {
            usleep(10000);
            read();
        }
        ASSERT_EQ(made.load(), kMade) << "the changes did not finish in time";
        EXPECT_EQ(overflows, 0);
        EXPECT_EQ(told.load(), made.load()) << "directories made in x while its watch was added again, and not told";
    }
    close(fd);
}

}  // namespace
