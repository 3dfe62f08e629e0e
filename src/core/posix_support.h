// Small POSIX helpers shared by the *_posix files of src/core and src/cli.
// Only *_posix files include it.
#pragma once

#ifdef _WIN32
#error "core/posix_support.h is not for the Windows build"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace velkor {

// --- descriptors ----------------------------------------------------------

// A file descriptor closed when it goes; a negative one holds nothing.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    // Hands the descriptor over; nothing is closed.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held and takes `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// --- wake pipes -----------------------------------------------------------

// A pipe through which one party wakes another's poll(): non-blocking, so
// that neither a full pipe nor an empty one ever holds anybody up, and
// close-on-exec, so that no child program keeps it. False (errno set) when
// the system gave none.
inline bool open_wake_pipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
    return true;
#endif
}

// Wakes whoever polls the read end. Safe in a signal handler.
inline void poke_wake_pipe(int write_end) {
    if (write_end < 0) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(write_end, &b, 1);  // a full pipe is already awake
}

// Takes every wake-up waiting in the pipe.
inline void drain_wake_pipe(int read_end) {
    char buf[64];
    while (::read(read_end, buf, sizeof buf) > 0) {
    }
}

}  // namespace velkor
