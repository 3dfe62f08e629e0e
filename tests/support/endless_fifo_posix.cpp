#include "support/endless_fifo_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace velkor::test {

namespace {

// The pipe's write end, once a reader has come (-1 when it is no longer
// wanted first). Without a reader the open fails at once (ENXIO): it is
// tried again until one comes.
int open_once_read(const std::filesystem::path& path, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

}  // namespace

EndlessFifo::EndlessFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
    // A reader that goes away must end the writer with EPIPE, not the test
    // program with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    writer_ = std::thread([this] {
        const int fd = open_once_read(path_, stop_);
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const std::vector<char> zeros(65536, '\0');
        while (!stop_.load()) {
            const ssize_t n = ::write(fd, zeros.data(), zeros.size());
            if (n <= 0) break;  // the reader has gone
            written_ += static_cast<unsigned long long>(n);
        }
        ::close(fd);
    });
}

EndlessFifo::~EndlessFifo() {
    stop_ = true;
    // A writer blocked on a full pipe whose reader has gone is woken by a
    // reader of our own: it reads, closes, and the writer's next write fails.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        char buf[65536];
        [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
        ::close(fd);
    }
    writer_.join();
    ::unlink(path_.c_str());
}

QuietFifo::QuietFifo(std::filesystem::path path, std::optional<std::string> first) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
    if (!first) return;
    ::signal(SIGPIPE, SIG_IGN);
    writer_ = std::thread([this, text = *first] {
        const int fd = open_once_read(path_, stop_);
        if (fd < 0) return;
        [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
        // Silent from here on, with the pipe held open.
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
    });
}

QuietFifo::~QuietFifo() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    ::unlink(path_.c_str());
}

bool has_open(int pid, const std::string& path) {
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec) == path) return true;
    }
    return false;
}

}  // namespace velkor::test
