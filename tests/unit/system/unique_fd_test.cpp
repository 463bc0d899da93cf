// The layer's owning descriptor (UniqueFd): it closes what it holds when it
// goes or takes another, hands it over on a move, gives it up on release,
// and leaves errno as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "compat/system/unique_fd.h"

namespace {

using compat::UniqueFd;

int OpenNull()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

TEST(UniqueFd, ClosesWhenItGoesOrTakesAnother)
{
    const int first = OpenNull();
    ASSERT_GE(first, 0);
    int second = -1;
    {
        UniqueFd fd(first);
        EXPECT_TRUE(fd);
        EXPECT_EQ(fd.get(), first);
        second = OpenNull();
        ASSERT_GE(second, 0);
        fd.reset(second);
        EXPECT_FALSE(IsOpen(first));
        EXPECT_TRUE(IsOpen(second));
        EXPECT_EQ(fd.get(), second);
    }
    EXPECT_FALSE(IsOpen(second));

    UniqueFd none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), -1);
    none.reset();  // nothing to close
    EXPECT_EQ(none.get(), -1);
}

TEST(UniqueFd, MovesAndReleasesWithoutClosing)
{
    const int raw = OpenNull();
    ASSERT_GE(raw, 0);
    UniqueFd from(raw);
    UniqueFd to(std::move(from));
    EXPECT_EQ(from.get(), -1);
    EXPECT_EQ(to.get(), raw);
    EXPECT_TRUE(IsOpen(raw));

    UniqueFd assigned;
    assigned = std::move(to);
    EXPECT_EQ(to.get(), -1);
    EXPECT_EQ(assigned.get(), raw);

    EXPECT_EQ(assigned.release(), raw);
    EXPECT_EQ(assigned.get(), -1);
    EXPECT_TRUE(IsOpen(raw));
    close(raw);
}

TEST(UniqueFd, ClosingLeavesErrnoAsItWas)
{
    UniqueFd fd(OpenNull());
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    errno = ENOENT;
    fd.reset();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(IsOpen(raw));
}

}  // namespace
