// A Port over a POSIX file descriptor: the base of tty devices and TCP
// sockets. Private to src/core.
//
// Every wait is a poll() that also watches three self-pipes: one woken by
// close(), one by cancel_read(), one by cancel_write(); on the main thread the
// interrupt's pipe too, so Ctrl+C ends a blocked call with Interrupted.
//
// close() may run while other threads are inside calls: it marks the port
// closed and wakes them, waits for them to leave (they are all in poll and
// leave at once), and only then closes the descriptor, so no call ever
// touches a descriptor number that the system may have handed out again.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/port.h"

namespace velkor {

class FdPort : public Port {
public:
    // Takes ownership of `fd`, which must be in non-blocking mode.
    FdPort(int fd, std::string name, double timeout, double write_timeout);
    ~FdPort() override;

    size_t in_waiting() override;
    Bytes read(size_t size = 1) override;
    size_t write(const Bytes& data) override;
    void flush() override;
    size_t out_waiting() override;
    void reset_input_buffer() override;
    void close() override;
    double write_timeout() const override;
    void set_write_timeout_plain(double seconds) override;
    void set_dtr(bool on) override;
    bool has_cancel() const override { return true; }
    void cancel_read() override;
    void cancel_write() override;

protected:
    // The text of a PortError when the other side has gone (read gave 0).
    virtual std::string eof_text() const = 0;
    // Drops what was received and not read yet.
    virtual void drop_input(int fd) = 0;
    // Bytes written and not yet gone out; -1 when the system cannot tell.
    virtual long unsent(int fd) = 0;
    // Called once unsent() reached 0 in flush (a tty waits for the last byte).
    virtual void drained(int fd) { (void)fd; }
    virtual void set_dtr_line(int fd, bool on) { (void)fd, (void)on; }
    virtual ssize_t write_some(int fd, const char* data, size_t size);

    const std::string& name() const { return name_; }

private:
    enum class Wake { Ready, Timeout, Cancelled };
    class Use;

    // Waits until `fd` is ready for `events`, `deadline` passes (mono_now()
    // seconds; < 0: never) or `cancel_fd` is woken. Throws PortError("closed")
    // when the port was closed meanwhile, Interrupted on Ctrl+C (main thread).
    Wake wait_ready(short events, double deadline, int cancel_fd);
    [[noreturn]] void fail(const std::string& what, int err);
    void release_locked();

    const std::string name_;
    int fd_;
    int close_pipe_[2] = {-1, -1};
    int cancel_read_pipe_[2] = {-1, -1};
    int cancel_write_pipe_[2] = {-1, -1};
    double timeout_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    double write_timeout_;
    int users_ = 0;
    bool closed_ = false;
    bool released_ = false;
};

}  // namespace velkor
