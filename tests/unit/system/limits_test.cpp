// Watches that cannot be made for want of descriptors, inotify instances or
// inotify watches: the codes they fail with, and the one line that says
// which limit ran out and who holds the watches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "compat/notify/handles.h"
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

// A tree that grew past the watches it may have: it signals, and every
// re-arm fails with ERROR_NOT_ENOUGH_QUOTA; the first one says what the
// tree needs, the others say nothing more.
void ExpectShortageOnRearm(Checks& checks, HANDLE h, const std::string& needs, const std::string& limit)
{
    checks.That(Signalled(h), "the directory that needs one watch more signals");
    for (int round = 0; round < 2; ++round)
    {
        SetLastError(0);
        BOOL bRearmed = TRUE;
        const std::string said = StandardErrorOf([&] { bRearmed = FindNextChangeNotification(h); });
        checks.That(!bRearmed && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                    "re-arm: code " + std::to_string(GetLastError()));
        checks.That(said == (round == 0 ? ShortageLine("tree needs at least " + needs, "es, more than " + limit) : ""),
                    "re-arm " + std::to_string(round) + " said: " + said);
        checks.That(WaitOne(h, 0) == WAIT_OBJECT_0, "a failed handle stays signalled");
    }
}

TEST(Limits, OutOfWatchesIsNotEnoughQuotaAtTheStartAndAsTheTreeGrowsAndSaysSoOnce)
{
    TempDir temp;
    for (const char* lpRel : {"a", "b", "c", "c/d"})
        MakeDir(temp / lpRel);
    TempDir big;
    // 1 + 6 + 36 directories, made in a tree, for a count that is exact.
    for (int i = 0; i < 6; ++i)
    {
        MakeDir(big / ("d" + std::to_string(i)));
        for (int j = 0; j < 6; ++j)
            MakeDir(big / ("d" + std::to_string(i) + "/e" + std::to_string(j)));
    }
    TempDir lone;
    SUPPORT_EXPECT_CHILD_REPORT(RunInChild([&] {
        // Four watches.
        const std::string why = LimitInotify("watches", 4);
        if (!why.empty())
            return why;
        const std::string limit = "user.max_inotify_watches (4) allows";
        Checks checks;
        HANDLE h = INVALID_HANDLE_VALUE;
        struct Start {
            const TempDir& tree;
            const char* lpNeeds;
        };
        for (const Start& start : {Start{temp, "5"}, Start{big, "43"}})
        {
            SetLastError(0);
            const std::string said = StandardErrorOf(
                [&] { h = FindFirstChangeNotificationW(Wide(start.tree.path()).c_str(), TRUE, kDirName); });
            checks.That(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                        "at the start: code " + std::to_string(GetLastError()));
            checks.That(said == ShortageLine(std::string("tree needs at least ") + start.lpNeeds, "es, more than " + limit),
                        "at the start it said: " + said);
        }

        checks.That(rmdir((temp / "c/d").c_str()) == 0, "rmdir: " + Errno());
        const std::string quiet =
            StandardErrorOf([&] { h = FindFirstChangeNotificationW(Wide(temp.path()).c_str(), TRUE, kDirName); });
        checks.That(h != INVALID_HANDLE_VALUE, "four directories: code " + std::to_string(GetLastError()));
        checks.That(quiet.empty(), "a watch that fits said: " + quiet);
        if (h == INVALID_HANDLE_VALUE)
            return checks.Report();

        // Every watch is taken: a directory watch too says so.
        HANDLE other = INVALID_HANDLE_VALUE;
        const std::string saidOther =
            StandardErrorOf([&] { other = FindFirstChangeNotificationW(Wide(lone.path()).c_str(), FALSE, kFileName); });
        checks.That(other == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NOT_ENOUGH_QUOTA,
                    "a directory watch beside it: code " + std::to_string(GetLastError()));
        // The tree's four are this program's own.
        checks.That(saidOther == ShortageLine("directory needs 1", " and this program holds 4 more, together more than " +
                                                                  limit),
                    "a directory watch beside it said: " + saidOther);

        checks.That(mkdir((temp / "b/e").c_str(), 0755) == 0, "mkdir: " + Errno());
        ExpectShortageOnRearm(checks, h, "5", limit);
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

// Where the filesystem changes behind this kernel and only the poll finds
// the directory that needs one watch more: the same report, said once.
TEST(Limits, OutOfWatchesAsThePollFindsANewDirectoryIsNotEnoughQuotaAndSaysSoOnce)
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
        checks.That(mkdir((temp / "b/e").c_str(), 0755) == 0, "mkdir: " + Errno());
        ExpectShortageOnRearm(checks, h, "5", "user.max_inotify_watches (4) allows");
        FindCloseChangeNotification(h);
        return checks.Report();
    }));
}

}  // namespace
