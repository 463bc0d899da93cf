// WaitForMultipleObjects over change notifications: the lowest signalled
// position, waiting for all, the time limit and the last error, and the
// counts it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/notify/handles.h"
#include "watch_support.h"

namespace {

using namespace layertest;
using namespace testsupport;

TEST(Wait, GivesTheLowestSignalledPosition)
{
    TempDir a, b, c;
    const Watch wa(a.path(), FALSE, kFileName), wb(b.path(), FALSE, kFileName), wc(c.path(), FALSE, kFileName);
    ASSERT_TRUE(wa.ok() && wb.ok() && wc.ok());
    const HANDLE handles[] = {wa.h(), wb.h(), wc.h()};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);

    // Only position 2 is signalled here, so the result is WAIT_OBJECT_0 + 2.
    Touch(c / "f");
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0 + 2);
    // c has not been re-armed and stays signalled, so positions 0 and 2 now compete and the lower
    // one wins, though its change came later.
    Touch(a / "f");
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0);
    Touch(b / "f");
    // A wait does not reset a notification; only the re-arm does. Re-arming a leaves b and c
    // signalled, so the answer moves to 1, then to 2 once b is re-armed.
    ASSERT_TRUE(FindNextChangeNotification(wa.h()));
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(FindNextChangeNotification(wb.h()));
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kDeadline), WAIT_OBJECT_0 + 2);
    ASSERT_TRUE(FindNextChangeNotification(wc.h()));
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);

    // One handle at two positions: the first of them.
    const HANDLE twice[] = {wb.h(), wc.h(), wc.h()};
    // wb was re-armed and is quiet, so the answer comes from wc at positions 1 and 2.
    Touch(c / "g");
    EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, kDeadline), WAIT_OBJECT_0 + 1);
}

TEST(Wait, ForAllNeedsEveryHandleSignalled)
{
    TempDir a, b;
    const Watch wa(a.path(), FALSE, kFileName), wb(b.path(), TRUE, kFileName);
    ASSERT_TRUE(wa.ok() && wb.ok());
    const HANDLE handles[] = {wa.h(), wb.h()};
    Touch(b / "f");
    // One of two is not enough, whether the wait only polls or really blocks for 30 ms.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 30), WAIT_TIMEOUT);
    Touch(a / "f");
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, kDeadline), WAIT_OBJECT_0);

    // A repeated handle is refused when waiting for all, though a wait for any accepts it. wa is
    // still signalled, so the failure cannot come from an unmet wait.
    const HANDLE twice[] = {wa.h(), wa.h()};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Wait, TimesOutWithoutChangeAndLeavesTheLastError)
{
    TempDir temp;
    const Watch watch(temp.path(), TRUE, kBoth);
    ASSERT_TRUE(watch.ok());
    for (const DWORD ms : {0u, 1u, 50u})
    {
        // An arbitrary marker: a timeout is no error and must leave it untouched.
        SetLastError(4242);
        EXPECT_EQ(WaitOne(watch.h(), ms), WAIT_TIMEOUT) << ms;
        EXPECT_EQ(GetLastError(), 4242u);
    }
}

TEST(Wait, RefusesCountsOutsideOneToSixtyFour)
{
    TempDir temp;
    const Watch watch(temp.path(), FALSE, kFileName);
    ASSERT_TRUE(watch.ok());
    // One entry more than the limit, so the oversized count still describes real elements. Repeats
    // are fine because these waits are for any.
    std::vector<HANDLE> handles(MAXIMUM_WAIT_OBJECTS + 1, watch.h());
    for (const DWORD count : {0u, static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)})
    {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(count, handles.data(), FALSE, 0), WAIT_FAILED) << count;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
    }
    // The limit itself is accepted: with no change made, it times out instead of failing.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0), WAIT_TIMEOUT);
}

}  // namespace
