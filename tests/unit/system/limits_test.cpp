// Watches that cannot be made for want of descriptors, inotify instances or
// inotify watches: the codes they fail with, and the one line that says
// which limit ran out and who holds the watches; past the limit, the tree
// polled where it has no watches, the line that says so, and the
// arithmetic of its budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/notify/handles.h"
#include "compat/system/limits.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using namespace testsupport;

TEST(Limits, OutOfDescriptorsIsTooManyOpenFiles)
{
    TempDir temp;
    struct Case {
        int freeFds;
        BOOL bSubtree;
    };
    // With one descriptor left, a subtree watch still needs one more.
    const Case kCases[] = {{0, FALSE}, {0, TRUE}, {1, TRUE}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::to_string(c.freeFds) + (c.bSubtree ? " free, subtree" : " free"));
        SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
            const std::string why = LeaveFreeDescriptors(64, c.freeFds);
            if (!why.empty())
                return why;
            SetLastError(0);
            const HANDLE h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), c.bSubtree, kBoth);
            Checks checks;
            checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_TOO_MANY_OPEN_FILES,
                        "code " + std::to_string(GetLastError()));
            return checks.Report();
        }));
    }
}

// In a child with a user namespace of its own: sets one of the namespace's
// inotify limits.
std::string LimitInotify(const char* lpWhich, int value)
{
    const std::string why = testsupport::SkipReportUnless(testsupport::EnterUserNamespace());
    if (!why.empty())
        return why;
    const std::string path = std::string("/proc/sys/user/max_inotify_") + lpWhich;
    if (!testsupport::WriteFileText(path.c_str(), std::to_string(value)))
        return "skip: cannot set " + path + ": " + Errno();
    return "";
}

TEST(Limits, OutOfInotifyInstancesIsNotEnoughQuota)
{
    TempDir temp;
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        const std::string why = LimitInotify("instances", 1);
        if (!why.empty())
            return why;
        Checks checks;
        const int held = inotify_init1(IN_CLOEXEC);
        checks.That(held >= 0, "the one instance allowed: " + Errno());
        for (const BOOL bSubtree : {FALSE, TRUE})
        {
            SetLastError(0);
            const HANDLE h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), bSubtree, kBoth);
            checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                        "code " + std::to_string(GetLastError()));
        }
        return checks.Report();
    }));
}

// What a call writes on standard error while it runs.
template <typename Call>
std::string StandardErrorOf(Call call)
{
    fflush(stderr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "pipe: " + Errno();
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    call();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    for (ssize_t cb; (cb = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(cb));
    close(fds[0]);
    return text;
}

// The line the layer writes before a failure for want of inotify watches.
std::string ShortageLine(const std::string& needs, const std::string& tail)
{
    return std::string(program_invocation_short_name) + ": the " + needs + " inotify watch" + tail + "\n";
}

// The line a tree says once where some of its directories have no watch
// and are polled: under a limit of four, with no reserve (a tenth of four
// is none) and none held elsewhere.
std::string PolledLine(const std::string& polled, const std::string& directories, const std::string& sysctl,
                       const std::string& delay = "0.3")
{
    return std::string(program_invocation_short_name) + ": " + polled + " of " + directories +
           " directories are polled, having no inotify watch: user.max_inotify_watches (4) leaves the tree 4; a "
           "change in a polled directory shows within about " + delay + " s; sysctl user.max_inotify_watches=" + sysctl +
           " would give every directory its watch\n";
}

// Past the limit the tree starts all the same: the directory past its four
// watches is polled, a change in it and one in a new directory that finds
// no watch either signal, and the line says so once. Only a tree whose root
// gets no watch fails, as a directory watch does.
TEST(Limits, PastTheWatchLimitTheTreeIsPolledAndSaysSoOnceAndOnlyNoWatchAtAllFails)
{
    TempDir temp;
    for (const char* lpRel : {"a", "b", "c", "c/d"})
        MakeDir(temp / lpRel);
    TempDir lone;
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        const std::string why = LimitInotify("watches", 4);
        if (!why.empty())
            return why;
        const std::string limit = "user.max_inotify_watches (4) allows";
        Checks checks;
        HANDLE h = INVALID_HANDLE_VALUE;
        const std::string said =
            StandardErrorOf([&] { h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), TRUE, kDirName); });
        checks.That(h != INVALID_HANDLE_VALUE, "five directories: code " + std::to_string(GetLastError()));
        // Five directories, the deepest (c/d) polled.
        checks.That(said == PolledLine("1", "5", "5"), "at the start it said: " + said);
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();

        // Every watch is taken: a directory watch says so, and a tree whose
        // root finds none.
        for (const BOOL bSubtree : {FALSE, TRUE})
        {
            HANDLE other = INVALID_HANDLE_VALUE;
            const std::string saidOther = StandardErrorOf(
                [&] { other = FindFirstChangeNotificationW(Wide(lone.path()).c_str(), bSubtree, kDirName); });
            checks.That(other == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                        "another watch beside it: code " + std::to_string(GetLastError()));
            const std::string needs = bSubtree ? "tree needs at least 1" : "directory needs 1";
            checks.That(saidOther == ShortageLine(needs, " and this program holds 4 more, together more than " + limit),
                        "another watch beside it said: " + saidOther);
        }

        // In the polled directory, and in a watched one, where the new
        // directory finds no watch: each signals, and nothing more is said.
        for (const char* lpNew : {"c/d/e", "b/e"})
        {
            checks.That(mkdir((temp / lpNew).c_str(), 0755) == 0, "mkdir: " + Errno());
            bool bSignalled = false;
            const std::string saidAfter = StandardErrorOf([&] {
                bSignalled = WaitOne(h, 5000) == WAIT_OBJECT_0;
                checks.That(FindNextChangeNotification(h), "re-arm: code " + std::to_string(GetLastError()));
            });
            checks.That(bSignalled, std::string(lpNew) + " made: no signal");
            checks.That(saidAfter.empty(), std::string(lpNew) + " made, it said: " + saidAfter);
        }
        FindCloseChangeNotification(h);

        // A tree that fits says nothing.
        for (const char* lpGone : {"b/e", "c/d/e", "c/d"})
            checks.That(rmdir((temp / lpGone).c_str()) == 0, "rmdir: " + Errno());
        const std::string quiet =
            StandardErrorOf([&] { h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), TRUE, kDirName); });
        checks.That(h != INVALID_HANDLE_VALUE, "four directories: code " + std::to_string(GetLastError()));
        checks.That(quiet.empty(), "a watch that fits said: " + quiet);
        if (h != INVALID_HANDLE_VALUE)
            FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// Where the filesystem changes behind this kernel and only the poll finds
// the directory that finds no watch: it is polled with the rest, and the
// line says so once.
TEST(Limits, PastTheWatchLimitAsThePollFindsANewDirectoryItSaysSoOnce)
{
    TempDir temp;
    for (const char* lpRel : {"a", "b", "c"})
        MakeDir(temp / lpRel);
    const PollScope poll(true);
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        const std::string why = LimitInotify("watches", 4);
        if (!why.empty())
            return why;
        Checks checks;
        const HANDLE h = WatchChecked(checks, temp.path(), TRUE, kDirName, "four directories");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        for (const char* lpNew : {"b/e", "b/e/f"})
        {
            checks.That(mkdir((temp / lpNew).c_str(), 0755) == 0, "mkdir: " + Errno());
            bool bSignalled = false;
            const std::string said = StandardErrorOf([&] {
                bSignalled = WaitOne(h, 5000) == WAIT_OBJECT_0;
                checks.That(FindNextChangeNotification(h), "re-arm: code " + std::to_string(GetLastError()));
            });
            checks.That(bSignalled, std::string(lpNew) + " made: no signal");
            // The tests' poll sweeps more often (PollScope).
            const std::string line = lpNew == std::string("b/e") ? PolledLine("1", "5", "5", "0.1") : "";
            checks.That(said == line, std::string(lpNew) + " made, it said: " + said);
        }
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// The inotify watches this process holds, in all its instances.
size_t OwnWatches()
{
    size_t count = 0;
    for (int fd = 0; fd < 1024; ++fd)
    {
        FILE* file = fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "re");
        if (file == nullptr)
            continue;
        char line[512];
        while (fgets(line, sizeof line, file) != nullptr)
            count += strncmp(line, "inotify wd:", 11) == 0 ? 1 : 0;
        fclose(file);
    }
    return count;
}

// Another program takes the last watch while the tree runs: the directory
// made then is polled, the line says so (what the tree holds, what the
// others hold); once that watch is freed, the changes in the polled part
// earn it back.
TEST(Limits, AWatchRefusedWhileRunningIsPolledThenEarnedBackOnceFreed)
{
    TempDir temp;
    for (const char* lpRel : {"a", "b"})
        MakeDir(temp / lpRel);
    TempDir other;
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        const std::string why = LimitInotify("watches", 4);
        if (!why.empty())
            return why;
        Checks checks;
        const HANDLE h = WatchChecked(checks, temp.path(), TRUE, kDirName, "three directories");
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();
        const int holder = inotify_init1(IN_CLOEXEC);
        checks.That(holder >= 0 && inotify_add_watch(holder, other.path().c_str(), IN_CREATE) >= 0,
                    "the other watch: " + Errno());
        checks.That(mkdir((temp / "a/x").c_str(), 0755) == 0, "mkdir: " + Errno());
        bool bSignalled = false;
        const std::string said = StandardErrorOf([&] {
            bSignalled = WaitOne(h, 5000) == WAIT_OBJECT_0;
            checks.That(FindNextChangeNotification(h), "re-arm: code " + std::to_string(GetLastError()));
        });
        checks.That(bSignalled, "a/x made: no signal");
        const std::string line =
            std::string(program_invocation_short_name) +
            ": 1 of 4 directories are polled, having no inotify watch: user.max_inotify_watches (4) leaves the tree "
            "3, beside 1 held by this user's other watches; a change in a polled directory shows within about 0.3 "
            "s; sysctl user.max_inotify_watches=5 would give every directory its watch\n";
        checks.That(said == line, "a/x made, it said: " + said);
        checks.That(OwnWatches() == 4, "held before: " + std::to_string(OwnWatches()));
        close(holder);
        // The kernel frees a watch a moment after its instance is closed.
        bool bEarned = false;
        for (int i = 0; i < 50 && !bEarned; ++i)
        {
            checks.That(mkdir((temp / ("a/x/y" + std::to_string(i))).c_str(), 0755) == 0, "mkdir: " + Errno());
            checks.That(WaitOne(h, 5000) == WAIT_OBJECT_0, "a/x/y made: no signal");
            checks.That(FindNextChangeNotification(h), "re-arm: code " + std::to_string(GetLastError()));
            bEarned = OwnWatches() == 4;
            if (!bEarned)
                usleep(20000);
        }
        checks.That(bEarned, "the freed watch was not earned back: " + std::to_string(OwnWatches()));
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// The budget: the limit less a tenth, or what was free when the kernel
// refused a watch less that tenth, never less than the root's one watch;
// and the limit that would let every directory have its watch beside what
// others hold, the reserve kept.
TEST(Limits, TheBudgetLeavesATenthAndTheLimitForAllKeepsIt)
{
    using compat::LimitForAll;
    using compat::WatchBudget;
    EXPECT_EQ(compat::WatchReserve(500), 50u);
    EXPECT_EQ(compat::WatchReserve(9), 0u);
    EXPECT_EQ(compat::WatchReserve(-1), 0u);
    EXPECT_EQ(WatchBudget(500, false, 0), 450u);
    EXPECT_EQ(WatchBudget(500, true, 499), 449u);
    EXPECT_EQ(WatchBudget(500, true, 30), 1u);  // others hold nearly all
    EXPECT_EQ(WatchBudget(4, true, 4), 4u);
    EXPECT_EQ(WatchBudget(1, false, 0), 1u);
    EXPECT_EQ(WatchBudget(-1, false, 0), SIZE_MAX);
    struct Case {
        size_t directories, others, limit;
    };
    for (const Case& c : {Case{3053, 1, 3393}, Case{5, 0, 5}, Case{9, 0, 9}, Case{10, 0, 11}, Case{100000, 0, 111111},
                          Case{0, 0, 0}})
    {
        const size_t n = LimitForAll(c.directories, c.others);
        EXPECT_EQ(n, c.limit) << c.directories << " directories beside " << c.others;
        // The least such limit: its budget holds them all, one less does not.
        EXPECT_GE(WatchBudget(static_cast<long>(n), false, 0), std::max<size_t>(c.directories + c.others, 1));
        if (n > 1)
        {
            EXPECT_LT(n - 1 - compat::WatchReserve(static_cast<long>(n - 1)), c.directories + c.others);
        }
    }
}

}  // namespace
