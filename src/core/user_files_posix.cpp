#include "core/user_files.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/clock.h"
#include "core/interrupt.h"
#include "core/posix_support.h"

namespace velkor {

namespace {

[[noreturn]] void fail(int code) { throw std::system_error(code ? code : EIO, std::generic_category()); }

// Waits until `fd` has something to read (or its writer went), at most until
// `deadline`: false when it stayed silent. On the main thread Ctrl+C and the
// termination signals end the wait with Interrupted.
bool wait_readable(int fd, double deadline) {
    const bool main = on_main_thread();
    pollfd fds[2] = {{fd, POLLIN, 0}, {main ? interrupt_fd() : -1, POLLIN, 0}};
    for (;;) {
        check_interrupt();
        const double left = deadline - mono_now();
        if (left <= 0) return false;
        const int r = ::poll(fds, 2, static_cast<int>(std::ceil(left * 1000.0)));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (fds[1].revents) {
            check_interrupt();
            // Somebody else took it: this wait no longer watches for it.
            fds[1].fd = -1;
        }
        if (fds[0].revents) return true;
    }
}

}  // namespace

Bytes read_whole_file(const std::filesystem::path& path, bool folder_is_error, size_t limit) {
    std::error_code ec;
    if (folder_is_error && std::filesystem::is_directory(path, ec)) fail(EISDIR);
    // Without O_NONBLOCK a named pipe's open waits for a writer, for ever
    // and beyond the reach of Ctrl+C; a device's may wait for its line.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno);
    if (folder_is_error && S_ISDIR(st.st_mode)) fail(EISDIR);
    // A plain file has all it will have: it is read as it is. Anything else
    // is read as it comes, each wait bounded.
    const bool plain = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    Bytes data;
    char buf[65536];
    double quiet_until = mono_now() + FILE_QUIET_LIMIT;
    for (;;) {
        // A pipe opened without waiting reads as ended until a writer comes:
        // only what poll reports is read from it.
        if (!plain && !wait_readable(fd.get(), quiet_until)) fail(ETIMEDOUT);
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
            if (data.size() > limit) fail(EFBIG);
            quiet_until = mono_now() + FILE_QUIET_LIMIT;
            continue;
        }
        if (n == 0) return data;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        fail(errno);
    }
}

}  // namespace velkor
