// "loop://": a port whose written bytes come back to be read. Useful to try
// the program without any device; it never loses its link.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/serial_platform.h"

namespace velkor {

namespace {

// One mutex-guarded byte queue serves both directions: write() appends to it and read() takes from
// its front, so one thread can block in read() while another writes, cancels or closes. Once
// closed, the port stays closed.
class LoopPort : public Port {
public:
    LoopPort(double timeout, double write_timeout) : timeout_(timeout), write_timeout_(write_timeout) {}

    size_t in_waiting() override {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
        return data_.size();
    }

    Bytes read(size_t size) override {
        std::unique_lock<std::mutex> lock(mutex_);
        check_open();
        if (size == 0) return {};
        // A negative timeout means no deadline, marked by -1. With a timeout of 0 the first pass
        // finds no time left, so an empty queue gives an empty result without waiting.
        const double end = timeout_ < 0 ? -1 : mono_now() + timeout_;
        while (data_.empty() && !closed_ && !cancel_read_) {
            double left = end < 0 ? 0.1 : end - mono_now();
            if (left <= 0) break;
            // Short slices so that Ctrl+C on the main thread is noticed.
            cv_.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.1)));
            if (on_main_thread()) {
                // check_interrupt() may throw, and other threads can use the port meanwhile; the
                // loop condition is tested again once the lock is back.
                lock.unlock();
                check_interrupt();
                lock.lock();
            }
        }
        // A close() during the wait must end in PortError, not in the empty result that stands for
        // a timeout or a cancel.
        check_open();
        if (data_.empty()) {
            cancel_read_ = false;
            return {};
        }
        // Takes what is there without waiting for the full size: with "abcde" queued, read(3)
        // gives "abc" and leaves "de", and read(10) then gives "de".
        Bytes out = data_.substr(0, size);
        data_.erase(0, out.size());
        return out;
    }

    size_t write(const Bytes& data) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            check_open();
            data_ += data;
        }
        cv_.notify_all();
        return data.size();
    }

    void flush() override {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
    }

    size_t out_waiting() override {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
        // Written bytes are on the read side at once, so they count in in_waiting() instead.
        return 0;
    }

    void reset_input_buffer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
        data_.clear();
    }

    void close() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            data_.clear();
        }
        cv_.notify_all();
    }

    double write_timeout() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return write_timeout_;
    }

    void set_write_timeout_plain(double seconds) override {
        std::lock_guard<std::mutex> lock(mutex_);
        write_timeout_ = seconds;
    }

    void set_dtr(bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
    }

    bool has_cancel() const override { return true; }

    void cancel_read() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The flag outlasts this call: a cancel that comes before a read ends the next read
            // that finds the queue empty, and that read clears it.
            cancel_read_ = true;
        }
        cv_.notify_all();
    }

    // A write never waits here, so there is nothing to wake.
    void cancel_write() override {}

private:
    // The caller must hold mutex_, which guards closed_.
    void check_open() const {
        if (closed_) throw PortError("closed");
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Bytes data_;
    double timeout_;
    double write_timeout_;
    bool closed_ = false;
    bool cancel_read_ = false;
};

}  // namespace

PortPtr open_loop_port(double timeout, double write_timeout) {
    return std::make_shared<LoopPort>(timeout, write_timeout);
}

}  // namespace velkor
