// Checks run in a child process, where GoogleTest's assertions do not reach
// the runner: the child's report ("" when every check held, "skip: why"
// where the environment lacks what it needs, otherwise the failures), made
// in a private mount namespace with a tmpfs or as an ordinary user where a
// case needs it, and turned into the test's outcome.
#ifndef DIRWATCH_TESTS_SUPPORT_CHILD_H
#define DIRWATCH_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "support/skip.h"

namespace testsupport {

// The report of a child that cannot go on for want of something: "skip: why".
std::string SkipReport(const std::string& why);
// The same where why is not "" (a step that could not be done); else "".
std::string SkipReportUnless(const std::string& why);

// Runs body in a child process and gives back what it reported, and a line
// when the child did not end normally. The child never returns into the
// test runner.
std::string RunInChild(const std::function<std::string()>& body);

// Runs body in a child in a private mount namespace of its own with a
// tmpfs mounted on the directory mnt; "skip: why" where the namespace or
// the mount cannot be had.
std::string RunInChildWithTmpfs(const std::string& mnt, const std::function<std::string()>& body);

// Runs body in a child as the user uid when the tests run as root, else as
// the user they run as.
std::string RunInChildAs(uid_t uid, const std::function<std::string()>& body);

// Failures collected in a child.
class Checks {
public:
    void That(bool held, const std::string& what)
    {
        if (!held)
            failures_ += what + "\n";
    }
    std::string Report() const { return failures_; }

private:
    std::string failures_;
};

// In a child: makes the directories in turn, stopping at the first that
// cannot be made; that one and why fail a check. Whether all were made.
bool MakeDirectories(Checks& checks, std::initializer_list<std::string> paths);

}  // namespace testsupport

// Turns a child's report into the test's outcome.
#define SUPPORT_EXPECT_CHILD_REPORT(report)                         \
    do                                                              \
    {                                                               \
        const std::string supportReport_ = (report);                \
        if (supportReport_.rfind("skip: ", 0) == 0)                 \
            SUPPORT_SKIP_OR_FAIL(supportReport_.substr(6));         \
        EXPECT_EQ(supportReport_, "");                              \
    } while (0)

#endif
