#include "core/posix_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>
#include <utility>

namespace velkor {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

static_assert(!std::is_copy_constructible_v<OwnedFd> && !std::is_copy_assignable_v<OwnedFd>);
static_assert(std::is_nothrow_move_constructible_v<OwnedFd> && std::is_nothrow_move_assignable_v<OwnedFd>);

TEST(OwnedFd, ClosesTheDescriptorWhenItGoes) {
    int raw = open_null();
    {
        OwnedFd fd(raw);
        EXPECT_EQ(fd.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(OwnedFd, HoldsNothingByDefault) {
    OwnedFd fd;
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(fd.release(), -1);
}

TEST(OwnedFd, ReleaseHandsTheDescriptorOverOpen) {
    int raw = open_null();
    {
        OwnedFd fd(raw);
        EXPECT_EQ(fd.release(), raw);
        EXPECT_EQ(fd.get(), -1);
    }
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

TEST(OwnedFd, ResetClosesTheOldDescriptorAndTakesTheNewOne) {
    int first = open_null();
    int second = open_null();
    OwnedFd fd(first);
    fd.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(fd.get(), second);
    fd.reset();
    EXPECT_FALSE(is_open(second));
    EXPECT_EQ(fd.get(), -1);
}

TEST(OwnedFd, MovingHandsOwnershipOver) {
    int raw = open_null();
    OwnedFd from(raw);
    OwnedFd to(std::move(from));
    EXPECT_EQ(from.get(), -1);
    EXPECT_EQ(to.get(), raw);

    int other = open_null();
    OwnedFd target(other);
    target = std::move(to);
    EXPECT_FALSE(is_open(other));
    EXPECT_EQ(target.get(), raw);
    EXPECT_EQ(to.get(), -1);
    EXPECT_TRUE(is_open(raw));
}

}  // namespace
}  // namespace velkor
