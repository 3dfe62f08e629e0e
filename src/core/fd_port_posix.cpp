/*
 * Runs blocking reads, writes and flushes on a file descriptor so that another thread can cancel
 * them or close the port. Each operation registers itself through Use, then sleeps in wait_ready,
 * which polls the descriptor together with the wake pipes and, on the main thread, the interrupt
 * descriptor. close() marks the port closed, wakes the sleepers and frees the descriptors only
 * once the last operation has left. The mutex guards the state flags, the user count and the write
 * timeout, and is not held during I/O.
 */
#include "core/fd_port_posix.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/posix_support.h"

namespace velkor {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void make_wake_pipe(int fds[2]) {
    if (!open_wake_pipe(fds)) throw PortError(std::string("could not make a pipe: ") + std::strerror(errno));
}

}  // namespace

// Counts a call in progress; close() waits for the count to reach 0.
class FdPort::Use {
public:
    // The closed check and the count happen under one lock, so close() either sees this call and
    // waits for it, or the call throws before touching the descriptor.
    explicit Use(FdPort& p) : p_(p) {
        std::lock_guard<std::mutex> lock(p_.mutex_);
        if (p_.closed_) throw PortError("closed");
        ++p_.users_;
    }
    ~Use() {
        std::lock_guard<std::mutex> lock(p_.mutex_);
        if (--p_.users_ == 0 && p_.closed_) p_.idle_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    FdPort& p_;
};

FdPort::FdPort(int fd, std::string name, double timeout, double write_timeout)
    : name_(std::move(name)), fd_(fd), timeout_(timeout), write_timeout_(write_timeout) {
    // A throwing constructor never runs the destructor, so whatever is already open, the passed fd
    // included, is released here. The port therefore owns fd even when construction fails.
    try {
        make_wake_pipe(close_pipe_);
        make_wake_pipe(cancel_read_pipe_);
        make_wake_pipe(cancel_write_pipe_);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        release_locked();
        throw;
    }
}

FdPort::~FdPort() { close(); }

// The caller holds mutex_. A second call does nothing, which keeps descriptor numbers the system
// may have reused from being closed.
void FdPort::release_locked() {
    if (released_) return;
    released_ = true;
    close_fd(fd_);
    for (int* p : {close_pipe_, cancel_read_pipe_, cancel_write_pipe_}) {
        close_fd(p[0]);
        close_fd(p[1]);
    }
}

void FdPort::fail(const std::string& what, int err) { throw PortError(what + ": " + std::strerror(err)); }

// A negative deadline waits without limit, and events of 0 leaves the port itself out. When
// several things are ready at once, closing wins, then Ctrl+C, then a cancel, then the port.
FdPort::Wake FdPort::wait_ready(short events, double deadline, int cancel_fd) {
    const bool main = on_main_thread();
    pollfd fds[4];
    fds[0] = {events ? fd_ : -1, events, 0};  // a negative fd is skipped by poll
    fds[1] = {close_pipe_[0], POLLIN, 0};
    fds[2] = {cancel_fd, POLLIN, 0};
    fds[3] = {main ? interrupt_fd() : -1, POLLIN, 0};
    for (;;) {
        int ms = -1;
        if (deadline >= 0) {
            double left = deadline - mono_now();
            // Rounded up: with 0.4 ms left, poll gets 1 rather than 0, which would spin until the
            // deadline.
            ms = left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000.0));
        }
        int r = ::poll(fds, 4, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail("waiting on the port failed", errno);
        }
        // The close pipe is not drained, so one poke wakes every waiting call.
        if (fds[1].revents) throw PortError("closed");
        if (fds[3].revents) {
            check_interrupt();
            // Someone else took the interrupt: stop watching for it in this wait.
            fds[3].fd = -1;
        }
        if (fds[2].revents) {
            // Emptying the pipe makes a cancel end one wait. A cancel sent while nothing waits
            // stays in the pipe and ends the next wait that watches it.
            drain_wake_pipe(cancel_fd);
            return Wake::Cancelled;
        }
        if (fds[0].revents & POLLNVAL) fail("waiting on the port failed", EBADF);
        if (fds[0].revents) return Wake::Ready;
        if (deadline >= 0 && mono_now() >= deadline) return Wake::Timeout;
    }
}

size_t FdPort::in_waiting() {
    Use use(*this);
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) fail("reading failed", errno);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

Bytes FdPort::read(size_t size) {
    Use use(*this);
    if (size == 0) return {};
    // A negative timeout waits forever; 0 takes only what is already there.
    const double deadline = timeout_ < 0 ? -1.0 : mono_now() + timeout_;
    Bytes out;
    char buf[4096];
    for (;;) {
        // Reads only what poll reported: an idle port costs one wait, not a
        // read that finds nothing and then a wait.
        if (out.empty() && wait_ready(POLLIN, deadline, cancel_read_pipe_[0]) != Wake::Ready) return {};
        size_t want = std::min(size - out.size(), sizeof buf);
        ssize_t n = ::read(fd_, buf, want);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            if (out.size() >= size) return out;
            continue;
        }
        if (n == 0) {
            // The other side is gone; what came before it is handed out first.
            if (!out.empty()) return out;
            throw PortError(eof_text());
        }
        int e = errno;
        if (e == EINTR) continue;
        if (!out.empty()) return out;
        if (e != EAGAIN && e != EWOULDBLOCK) fail("reading failed", e);
        // Reported readable yet nothing came (taken meanwhile): wait again.
    }
}

ssize_t FdPort::write_some(int fd, const char* data, size_t size) { return ::write(fd, data, size); }

size_t FdPort::write(const Bytes& data) {
    Use use(*this);
    // Zero or less means no limit here, unlike the read timeout, where 0 means no waiting. The
    // value is taken once, so a change does not affect a write already running.
    const double limit = write_timeout();
    const double deadline = limit > 0 ? mono_now() + limit : -1.0;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write_some(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // A peer that takes a trickle must not stretch the limit either.
            if (done < data.size() && deadline >= 0 && mono_now() >= deadline)
                throw PortTimeoutError("Write timeout");
            continue;
        }
        // A write of 0 bytes sets no errno, so it is treated as a full queue and waits for room.
        int e = n == 0 ? EAGAIN : errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) fail("writing failed", e);
        switch (wait_ready(POLLOUT, deadline, cancel_write_pipe_[0])) {
        case Wake::Timeout: throw PortTimeoutError("Write timeout");
        // The count tells the caller how much was handed over before the cancel.
        case Wake::Cancelled: return done;
        case Wake::Ready: break;
        }
    }
    return done;
}

void FdPort::flush() {
    Use use(*this);
    const double limit = write_timeout();
    const double deadline = limit > 0 ? mono_now() + limit : -1.0;
    for (;;) {
        // A negative count also ends the flush, as if the queue were empty.
        long n = unsent(fd_);
        if (n <= 0) {
            drained(fd_);
            return;
        }
        if (deadline >= 0 && mono_now() >= deadline) throw PortTimeoutError("Write timeout");
        // The system does not say when its queue empties: look again shortly,
        // awake to close and Ctrl+C meanwhile.
        double next = mono_now() + 0.005;
        if (deadline >= 0 && deadline < next) next = deadline;
        // Running out of time is the normal result here and leads to another look at the queue.
        // The write cancel pipe is shared, so cancel_write() ends a flush too.
        if (wait_ready(0, next, cancel_write_pipe_[0]) == Wake::Cancelled) return;
    }
}

size_t FdPort::out_waiting() {
    Use use(*this);
    long n = unsent(fd_);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void FdPort::reset_input_buffer() {
    Use use(*this);
    drop_input(fd_);
}

// closed_ must be set before the poke, so that no new call gets in, and waiting on idle_ lets go
// of the mutex so that running calls can sign off. Calling this from inside an operation on the
// same port would wait for itself. A second caller returns at once, possibly before the first has
// finished.
void FdPort::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    poke_wake_pipe(close_pipe_[1]);
    idle_.wait(lock, [this] { return users_ == 0; });
    release_locked();
}

double FdPort::write_timeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_timeout_;
}

void FdPort::set_write_timeout_plain(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_timeout_ = seconds;
}

void FdPort::set_dtr(bool on) {
    Use use(*this);
    set_dtr_line(fd_, on);
}

// Does not go through Use, so cancelling a closed port is a no-op rather than an error. Holding
// the lock keeps the pipe from being released between the check and the poke.
void FdPort::cancel_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!released_) poke_wake_pipe(cancel_read_pipe_[1]);
}

void FdPort::cancel_write() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!released_) poke_wake_pipe(cancel_write_pipe_[1]);
}

}  // namespace velkor
