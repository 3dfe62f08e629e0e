// Small POSIX helpers shared by the *_posix files of src/core and src/cli.
// Only *_posix files include it.
#pragma once

#ifdef _WIN32
#error "core/posix_support.h is not for the Windows build"
#endif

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

}  // namespace velkor
