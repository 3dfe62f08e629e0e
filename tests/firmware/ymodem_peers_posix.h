// Pseudo-terminal plumbing for the YMODEM tests and the benchmark: a Port and
// a simulator link over a terminal file descriptor, and lrzsz programs run on
// a pseudo-terminal of their own through socat.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/adapter-sim/sim_io.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/port.h"

namespace velkor::test {

inline void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
}

inline int open_terminal(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw PortError(path + ": " + std::strerror(errno));
    make_raw(fd);
    return fd;
}

// A Port over a terminal file descriptor, enough for one transfer.
class TerminalFdPort : public Port {
public:
    explicit TerminalFdPort(int fd, bool ble = false) : fd_(fd), ble_(ble) {}
    ~TerminalFdPort() override { close(); }

    size_t in_waiting() override {
        check();
        int n = 0;
        if (ioctl(fd_, FIONREAD, &n) != 0) throw PortError(std::strerror(errno));
        return static_cast<size_t>(n);
    }
    Bytes read(size_t size) override {
        check();
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) return {};
        Bytes out(size, '\0');
        ssize_t n = ::read(fd_, out.data(), size);
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        if (n < 0 && errno == EAGAIN) return {};
        throw PortError("device disconnected");
    }
    size_t write(const Bytes& data) override {
        check();
        const double end = mono_now() + timeout_;
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) throw PortError(std::strerror(errno));
            double left = end - mono_now();
            if (left <= 0) throw PortTimeoutError("Write timeout");
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left * 1000) + 1);
        }
        return done;
    }
    void flush() override {
        check();
        tcdrain(fd_);
    }
    size_t out_waiting() override { return 0; }
    void reset_input_buffer() override {
        check();
        tcflush(fd_, TCIFLUSH);
    }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    double write_timeout() const override { return timeout_; }
    void set_write_timeout_plain(double seconds) override { timeout_ = seconds; }
    void set_dtr(bool) override {}
    bool is_ble() const override { return ble_; }

private:
    void check() const {
        if (fd_ < 0) throw PortError("closed");
    }
    int fd_;
    bool ble_;
    double timeout_ = 30.0;
};

// The simulator's side of a link over a terminal file descriptor.
class FdSimIo : public sim::SimIo {
public:
    explicit FdSimIo(int fd) : fd_(fd) {}
    ~FdSimIo() override { hang_up(); }
    // The link goes away, as when the adapter restarts.
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string recv(double timeout) override {
        if (fd_ < 0) throw sim::LinkDown{};
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, timeout <= 0 ? 0 : static_cast<int>(timeout * 1000) + 1);
        if (r <= 0) return {};
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
        if (n < 0 && errno == EAGAIN) return {};
        throw sim::LinkDown{};
    }
    void send(std::string_view bytes) override {
        if (fd_ < 0) throw sim::LinkDown{};
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) throw sim::LinkDown{};
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 1000);
        }
    }

private:
    int fd_;
};

inline bool have_program(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// socat joining a pseudo-terminal at `link` to another: either to a program
// (`program` non-empty, run in `dir`) or to a second pseudo-terminal at
// `other_link`. The program talks through pipes, not a terminal of its own:
// lrzsz flushes its terminal when it restores its modes at the end, which
// can throw away its own last acknowledgement before socat has read it. Its
// side also stays open for a second after it ends, since a hang-up drops
// what the pseudo-terminal's reader has not read yet.
class SocatPeer {
public:
    SocatPeer(const std::string& dir, const std::string& link, const std::vector<std::string>& program,
              const std::string& other_link = "")
        : link_(link) {
        std::string left = "PTY,link=" + link + ",raw,echo=0";
        std::string right;
        if (!program.empty()) {
            std::string cmd;
            for (const auto& a : program) cmd += (cmd.empty() ? "" : " ") + a;
            right = "SYSTEM:" + cmd + "; s=$?; sleep 1; exit $s";
        } else {
            right = "PTY,link=" + other_link + ",raw,echo=0";
        }
        const std::string log = dir + "/socat.log";
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            int nul = ::open("/dev/null", O_RDONLY);
            if (nul >= 0) dup2(nul, 0);
            execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // socat makes the links once both sides are open.
        const double end = mono_now() + 10.0;
        while (mono_now() < end) {
            struct stat st {};
            bool ready = lstat(link.c_str(), &st) == 0 && (other_link.empty() || lstat(other_link.c_str(), &st) == 0);
            if (ready) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SocatPeer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool linked() const {
        struct stat st {};
        return lstat(link_.c_str(), &st) == 0;
    }
    // socat's exit status (which is its program's), or -1 when it is still
    // running after `timeout` seconds (it is then stopped).
    int wait(double timeout) {
        const double end = mono_now() + timeout;
        int status = 0;
        while (mono_now() < end) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
    }

private:
    std::string link_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace velkor::test
