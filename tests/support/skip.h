// Skipping a test with a line saying why, which fails it instead with
// CI=true: there nothing may skip.
#ifndef DIRWATCH_TESTS_SUPPORT_SKIP_H
#define DIRWATCH_TESTS_SUPPORT_SKIP_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {

// CI=true: nothing may skip.
inline bool InCi()
{
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

}  // namespace testsupport

// Skips the current test with a reason, or fails it under CI.
#define SUPPORT_SKIP_OR_FAIL(reason)                                          \
    do                                                                        \
    {                                                                         \
        if (::testsupport::InCi())                                            \
            GTEST_FAIL() << "CI=true, so this may not skip: " << (reason);    \
        GTEST_SKIP() << (reason);                                             \
    } while (0)

// Skips the test (fails it with CI=true) when why, a reason, is not "".
#define SUPPORT_SKIP_UNLESS_READY(why)                    \
    do                                                    \
    {                                                     \
        const std::string supportWhy_ = (why);            \
        if (!supportWhy_.empty())                         \
            SUPPORT_SKIP_OR_FAIL(supportWhy_);            \
    } while (0)

#endif
