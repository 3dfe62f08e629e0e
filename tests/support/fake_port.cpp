/*
 * Plays a port in memory: the test puts in what the adapter sends and afterwards looks at what the
 * program wrote. One mutex guards the state that the test, the program and the timer threads
 * share. Incoming bytes go through input_, and a read() waiting on cv_ is woken when they arrive,
 * when the link is lost or when the port closes. Hooks run after the mutex is released, because
 * they are handed the port and may call back into it.
 */
#include "support/fake_port.h"

#include <chrono>
#include <thread>

#include "core/errors.h"

namespace velkor::test {

// ending_ is set under the mutex so that no timer can check it, miss the notification and then
// sleep until its due time. The joins come after the lock is dropped, since each timer needs the
// mutex to wake and return.
FakePort::~FakePort() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    timers_cv_.notify_all();
    for (auto& timer : timers_) timer.join();
}

void FakePort::feed(const Bytes& data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        input_ += data;
    }
    cv_.notify_all();
}

void FakePort::feed_later(const Bytes& data, double delay) {
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
    std::lock_guard<std::mutex> lock(mutex_);
    // The timer uses the port, so the port waits for it; a test may end long
    // before the bytes are due, and then they are not sent.
    timers_.emplace_back([this, data, due] {
        std::unique_lock<std::mutex> timer_lock(mutex_);
        // wait_until returns the value of ending_: true when the port is going away, false when
        // the due time came first.
        if (timers_cv_.wait_until(timer_lock, due, [this] { return ending_; })) return;
        input_ += data;
        timer_lock.unlock();
        cv_.notify_all();
    });
}

void FakePort::on_write(WriteHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void FakePort::on_read(ReadHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_hook_ = std::move(hook);
}

void FakePort::lose_link(const std::string& reason, bool keep_input) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost_ = reason;
        if (!keep_input) input_.clear();
    }
    cv_.notify_all();
}

void FakePort::fail_writes_with(std::function<void()> thrower) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_failure_ = std::move(thrower);
}

void FakePort::set_out_waiting(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_waiting_ = n;
}

void FakePort::set_write_delay(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_delay_ = seconds;
}

Bytes FakePort::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::vector<Bytes> FakePort::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<double> FakePort::write_timeouts_seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_seen_;
}

int FakePort::flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
}

int FakePort::resets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

bool FakePort::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool FakePort::dtr() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dtr_;
}

int FakePort::cancels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
}

// The caller must hold mutex_. Closing takes precedence over a lost link when both apply.
void FakePort::check_link_locked() const {
    if (closed_) throw PortError("closed");
    if (lost_) throw PortError(*lost_);
}

size_t FakePort::in_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes kept by lose_link() are still counted here, and only once they are gone does the lost
    // link throw. A closed port throws even with input left.
    if (!input_.empty() && !closed_) return input_.size();
    check_link_locked();
    return 0;
}

Bytes FakePort::read(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline covers the whole wait, so an early wake-up does not start the timeout again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(read_timeout_);
    while (input_.empty() && !lost_ && !closed_) {
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (input_.empty() || closed_) {
        check_link_locked();
        return {};
    }
    // size is an upper limit: with "abcde" waiting, read(3) returns "abc" and leaves "de" for the
    // next call.
    Bytes out = input_.substr(0, size);
    input_.erase(0, out.size());
    ReadHook hook = read_hook_;
    lock.unlock();
    if (hook) hook(out, *this);
    return out;
}

size_t FakePort::write(const Bytes& data) {
    WriteHook hook;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        check_link_locked();
        // Recorded before the failure and delay steps, so a write that then throws still leaves
        // its timeout here but no entry in writes_.
        timeouts_seen_.push_back(write_timeout_);
        if (write_failure_) {
            auto thrower = write_failure_;
            lock.unlock();
            thrower();
        }
        if (write_delay_ > 0) {
            double d = write_delay_;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::duration<double>(d));
            lock.lock();
            // The link may have gone during the sleep, when the mutex was free; in that case the
            // bytes are not recorded.
            check_link_locked();
        }
        written_ += data;
        writes_.push_back(data);
        hook = hook_;
    }
    if (hook) hook(data, *this);
    return data.size();
}

void FakePort::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    check_link_locked();
    ++flushes_;
}

size_t FakePort::out_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_waiting_;
}

void FakePort::reset_input_buffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    check_link_locked();
    ++resets_;
    input_.clear();
}

void FakePort::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

double FakePort::write_timeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_timeout_;
}

void FakePort::set_write_timeout_plain(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_timeout_ = seconds;
}

void FakePort::set_dtr(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    dtr_ = on;
}

void FakePort::cancel_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancels_;
    cv_.notify_all();
}

void FakePort::cancel_write() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancels_;
}

}  // namespace velkor::test
