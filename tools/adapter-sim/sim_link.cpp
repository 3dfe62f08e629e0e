/*
 * Carries bytes between the simulator and the program over a pseudo-terminal or a local TCP
 * connection. up() creates the endpoint, wait_client() notices a program opening it, recv() and
 * send() move data, and down() closes everything so that up() can run again. The data descriptors
 * are non-blocking: each operation tries first, then polls together with the wake pipe and tries
 * again. The abort check is asked on every round, which is how a wake from another thread turns
 * into LinkDown or a false result.
 */
#include "sim_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "sim_io.h"
#include "sim_time.h"

namespace sim {

namespace {

// Rounds up, so a rest of 0.0004 s becomes 1 ms; rounded down to 0, the callers' loops would spin
// until their time is over.
int ms_of(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000.0)); }

void set_flags(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::runtime_error sys_error(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Link::Link(std::string link_path, bool tcp, int tcp_port)
    : link_path_(std::move(link_path)), tcp_(tcp), tcp_port_(tcp_port) {
    // Both ends are non-blocking: the reader drains the pipe until it is empty, and wake() must
    // not hang on a full one. A write that fails because the pipe is full loses nothing, as the
    // bytes already there end the wait.
    if (::pipe(wake_) != 0) throw sys_error("pipe");
    set_flags(wake_[0]);
    set_flags(wake_[1]);
}

Link::~Link() {
    down();
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

void Link::wake() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

void Link::up() {
    if (up_) return;
    if (tcp_) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) throw sys_error("socket");
        set_flags(listener_);
        // Lets the same port be bound again on a comeback while closed connections still linger on
        // it.
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(tcp_port_));
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0) {
            auto e = sys_error("listening on port " + std::to_string(tcp_port_));
            close_fd(listener_);
            throw e;
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        tcp_port_ = ntohs(a.sin_port);
        up_ = true;
        return;
    }

    if (!link_path_.empty()) {
        // lstat looks at the path itself and not at its target, so a link left over with a dead
        // target is accepted and replaced, while a real file is refused.
        struct stat st {};
        if (::lstat(link_path_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            throw std::runtime_error(link_path_ + " exists and is not a symbolic link");
    }
    int slave = -1;
    char name[256] = {};
    termios t{};
    // Raw from the start: a program that opens the slave must not have the
    // greeting echoed back before it sets its own mode.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (::openpty(&master_, &slave, name, &t, nullptr) != 0) throw sys_error("openpty");
    set_flags(master_);
    // The master reports a hang-up while nobody has the slave open: that is
    // how an opening program is noticed.
    ::close(slave);
    slave_name_ = name;
    if (!link_path_.empty()) {
        // The link is made under a name with the process id and then renamed over the stable path,
        // so an old link is replaced in one step and the path is not missing in between.
        std::string tmp = link_path_ + ".new" + std::to_string(::getpid());
        ::unlink(tmp.c_str());
        if (::symlink(slave_name_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_path_.c_str()) != 0) {
            auto e = sys_error("linking " + link_path_);
            ::unlink(tmp.c_str());
            close_fd(master_);
            throw e;
        }
    }
    up_ = true;
}

void Link::down() {
    close_fd(client_);
    close_fd(listener_);
    close_fd(master_);
    // After an up() that failed, up_ is false and the path is left alone. Otherwise it is removed
    // only if it is still a symbolic link.
    if (up_ && !tcp_ && !link_path_.empty()) {
        struct stat st {};
        if (::lstat(link_path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link_path_.c_str());
    }
    up_ = false;
}

std::string Link::where() const {
    if (tcp_) return "socket://127.0.0.1:" + std::to_string(tcp_port_);
    return link_path_.empty() ? slave_name_ : link_path_;
}

bool Link::wait_fd(int fd, short events, double timeout) {
    // poll skips a negative fd, so wait_fd(-1, ...) is a sleep that wake() can end. The pipe is
    // drained, or its old bytes would end every later wait at once. False covers a timeout, a wake
    // and a poll error alike; the callers look again themselves.
    pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, ms_of(timeout));
    if (r > 0 && fds[1].revents) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
    }
    return r > 0 && fds[0].revents;
}

bool Link::wait_client(double timeout) {
    if (!up_) return false;
    const double end = now() + timeout;
    for (;;) {
        if (aborted()) return false;
        if (tcp_) {
            if (client_ >= 0) return true;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                set_flags(fd);
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                client_ = fd;
                return true;
            }
            double left = end - now();
            if (left <= 0) return false;
            wait_fd(listener_, POLLIN, left);
        } else {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) return true;
            double left = end - now();
            if (left <= 0) return false;
            // The hang-up cannot be waited for to clear: look again shortly.
            wait_fd(-1, 0, std::min(left, 0.02));
        }
    }
}

void Link::drop_client() { close_fd(client_); }

// Reads until nothing more is there and returns as soon as it has bytes: with a timeout of 0.05,
// input that comes after 10 ms is returned then. A timeout of 0 still makes one read.
std::string Link::recv(double timeout) {
    const double end = now() + timeout;
    std::string out;
    for (;;) {
        if (aborted() || !up_ || data_fd() < 0) throw LinkDown{};
        char buf[4096];
        ssize_t n = ::read(data_fd(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        int e = n == 0 ? 0 : errno;
        if (e == EINTR) continue;
        if (!out.empty()) return out;  // the end, if it is one, shows next time
        if (e != EAGAIN && e != EWOULDBLOCK) throw LinkDown{};  // EIO: the slave was closed; 0: TCP end
        double left = end - now();
        if (left <= 0) return out;
        wait_fd(data_fd(), POLLIN, left);
    }
}

void Link::send(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        if (aborted() || !up_ || data_fd() < 0) throw LinkDown{};
        // MSG_NOSIGNAL turns a write to a closed connection into an error, and so into LinkDown,
        // where SIGPIPE would end the process.
        ssize_t n = tcp_ ? ::send(client_, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                         : ::write(master_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int e = n == 0 ? EAGAIN : errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) throw LinkDown{};
        // The 0.1 s limit brings the loop back to the abort check even while the program reads
        // nothing.
        wait_fd(data_fd(), POLLOUT, 0.1);
    }
}

}  // namespace sim
