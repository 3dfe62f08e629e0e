/*
 * Opens a pseudo-terminal and moves bytes through its master side, while the code under test opens
 * the slave by path(). Both receive methods poll against a deadline and return what has come when
 * it passes, without an error.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/clock.h"

namespace velkor::test {

PtyPair::PtyPair() {
    int slave = -1;
    char name[256] = {};
    termios t{};
    cfmakeraw(&t);
    if (::openpty(&master_, &slave, name, &t, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    path_ = name;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    // The slave's settings outlive this descriptor while the master is open.
    ::close(slave);
}

PtyPair::~PtyPair() { close_master(); }

void PtyPair::send(const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        // An interrupted call has written nothing and is repeated; a short write continues from
        // done.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

Bytes PtyPair::receive(size_t count, double timeout) {
    Bytes out;
    const double end = mono_now() + timeout;
    while (out.size() < count) {
        double left = end - mono_now();
        if (left <= 0) break;
        pollfd p{master_, POLLIN, 0};
        // Rounded up, so 0.4 ms left waits 1 ms; cut to 0, the loop would spin.
        if (::poll(&p, 1, static_cast<int>(std::ceil(left * 1000))) <= 0) continue;
        char buf[4096];
        // Takes no more than count still needs, so later bytes stay for the next call.
        ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0) {
            // EIO: nobody has the slave open at the moment.
            ::usleep(10000);
            continue;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Bytes PtyPair::receive_for(double seconds) {
    Bytes out;
    const double end = mono_now() + seconds;
    for (;;) {
        double left = end - mono_now();
        if (left <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::ceil(left * 1000))) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        // Poll may return at once while nobody has the slave open, so the loop pauses 10 ms before
        // it tries again.
        if (n <= 0) {
            ::usleep(10000);
            continue;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// May run twice, from the test and then the destructor: -1 marks the master as closed.
void PtyPair::close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace velkor::test
