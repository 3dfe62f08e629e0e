/*
 * Checks the owner of a file descriptor and the wake pipe against real descriptors of the system.
 * The ownership tests open /dev/null, pass the number through construction, release, reset and
 * moves, and ask the kernel whether it is still open. The pipe tests hand both ends to such
 * owners, which close them when the test ends, and use poll with a zero time-out to see whether a
 * poke is waiting.
 */
#include "core/posix_support.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>
#include <utility>

namespace velkor {
namespace {

// Only EBADF means closed; errno is read only after fcntl has failed, so a stale value does not
// count.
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
    // Nothing may open a descriptor between the close and this check, since the kernel hands out
    // the lowest free number and could reuse this one.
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

TEST(WakePipe, BothEndsAreNonBlockingAndCloseOnExec) {
    int fds[2] = {-1, -1};
    ASSERT_TRUE(open_wake_pipe(fds));
    OwnedFd rd(fds[0]), wr(fds[1]);
    for (int fd : fds) {
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
}

TEST(WakePipe, APokeWakesThePollAndDrainingTakesEveryOne) {
    int fds[2] = {-1, -1};
    ASSERT_TRUE(open_wake_pipe(fds));
    OwnedFd rd(fds[0]), wr(fds[1]);
    pollfd p{rd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    for (int i = 0; i < 100; ++i) poke_wake_pipe(wr.get());
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLIN);

    // One call has to take all 100 pokes, or the poll below would still report input.
    drain_wake_pipe(rd.get());
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // Draining an empty pipe returns at once instead of blocking.
    drain_wake_pipe(rd.get());
}

TEST(WakePipe, APokeOnAFullPipeReturnsAtOnce) {
    int fds[2] = {-1, -1};
    ASSERT_TRUE(open_wake_pipe(fds));
    OwnedFd rd(fds[0]), wr(fds[1]);
    char b = 0;
    // Fills the pipe until a write is refused. With a blocking write end this loop would never
    // finish.
    while (::write(wr.get(), &b, 1) == 1) {
    }
    ASSERT_EQ(errno, EAGAIN);
    poke_wake_pipe(wr.get());
    poke_wake_pipe(-1);  // no pipe: nothing to wake
    drain_wake_pipe(rd.get());
    pollfd p{rd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace velkor
