// "socket://host:port": a serial link carried over a TCP connection.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/clock.h"
#include "core/errors.h"
#include "core/fd_port_posix.h"
#include "core/interrupt.h"
#include "core/posix_support.h"
#include "core/serial_platform.h"

namespace velkor {

namespace {

// Supplies the socket versions of the steps FdPort leaves to its subclasses: how the end of the
// stream is worded, how input is dropped, how waiting output is counted and how bytes are sent.
class SocketPort : public FdPort {
public:
    using FdPort::FdPort;

protected:
    std::string eof_text() const override { return "the connection was closed by the other side"; }

    // MSG_DONTWAIT ends the loop once the receive buffer is empty, where a blocking recv would
    // wait for more. A closed connection or an error ends it too, without a report.
    void drop_input(int fd) override {
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

    // Bytes still in the socket's send queue. -1 means the count is unknown, because the system
    // has no such query or it failed; it must not be read as an empty queue.
    long unsent(int fd) override {
#if defined(SIOCOUTQ)
        int n = 0;
        if (::ioctl(fd, SIOCOUTQ, &n) == 0) return n;
#elif defined(SO_NWRITE)
        int n = 0;
        socklen_t len = sizeof n;
        if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) == 0) return n;
#else
        (void)fd;
#endif
        return -1;
    }

    ssize_t write_some(int fd, const char* data, size_t size) override {
#ifdef MSG_NOSIGNAL
        // Without this flag, writing to a connection the other side has closed raises SIGPIPE,
        // which by default ends the process; with it, send just fails with EPIPE.
        return ::send(fd, data, size, MSG_NOSIGNAL);
#else
        return ::send(fd, data, size, 0);
#endif
    }
};

// Connects one address within `deadline`; returns the socket or -1 with `err` set.
int connect_one(const addrinfo* ai, double deadline, int& err) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
#else
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
#endif
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // Closes the socket on every failing return below, and when check_interrupt throws.
    OwnedFd guard(fd);
#ifdef SO_NOSIGPIPE
    int one_nosig = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one_nosig, sizeof one_nosig);
#endif
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // After EINTR the connect goes on in the background, so it is waited for just like
        // EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            err = errno;
            return -1;
        }
        const bool main = on_main_thread();
        pollfd fds[2] = {{fd, POLLOUT, 0}, {main ? interrupt_fd() : -1, POLLIN, 0}};
        for (;;) {
            double left = deadline - mono_now();
            if (left <= 0) {
                err = ETIMEDOUT;
                return -1;
            }
            // Rounded up: with 0.4 ms left poll waits 1 ms, where 0 would make the loop spin until
            // the deadline.
            int r = ::poll(fds, 2, static_cast<int>(std::ceil(left * 1000.0)));
            if (r < 0 && errno != EINTR) {
                err = errno;
                return -1;
            }
            if (fds[1].revents) {
                // Throws when an interrupt is pending. Otherwise the descriptor is dropped from
                // the wait, as one that stays readable would wake poll again and again.
                check_interrupt();
                fds[1].fd = -1;
            }
            if (fds[0].revents) break;
        }
        int so = 0;
        socklen_t len = sizeof so;
        // poll tells only that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
        if (so != 0) {
            err = so;
            return -1;
        }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return guard.release();
}

}  // namespace

PortPtr open_socket_port(const std::string& url, const std::string& host, int port, double timeout,
                         double write_timeout) {
    const std::string prefix = "could not open port " + url + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        throw PortError(prefix + "host \"" + host + "\": " + why);
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

    // One deadline covers all the host's addresses together, so a host with many of them takes no
    // longer to fail.
    const double deadline = mono_now() + SOCKET_CONNECT_TIMEOUT;
    int err = ECONNREFUSED;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = connect_one(ai, deadline, err);
        if (fd >= 0) return std::make_shared<SocketPort>(fd, url, timeout, write_timeout);
        // With the shared time used up, the remaining addresses would have none left to wait in.
        if (err == ETIMEDOUT) break;
    }
    throw PortError(prefix + std::strerror(err));
}

}  // namespace velkor
