// A scripted stand-in for a port: the test plays the adapter.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/port.h"

namespace velkor::test {

class FakePort : public Port {
public:
    // Called after every write with the bytes of that write; may feed() a reply.
    using WriteHook = std::function<void(const Bytes& data, FakePort& port)>;
    // Called after every read() that hands out bytes, with those bytes; may
    // feed() what the adapter sends next, so a reply can come in pieces that
    // are surely read one at a time.
    using ReadHook = std::function<void(const Bytes& data, FakePort& port)>;

    explicit FakePort(double read_timeout = 0.05) : read_timeout_(read_timeout) {}
    // Stops the timers of feed_later(): what was still due never arrives.
    ~FakePort() override;

    // --- the adapter's side ---
    // Bytes the adapter sends; a blocked read() wakes at once.
    void feed(const Bytes& data);
    // Bytes that arrive `delay` seconds from now (a background timer that
    // ends with the port).
    void feed_later(const Bytes& data, double delay);
    void on_write(WriteHook hook);
    void on_read(ReadHook hook);
    // From now on every operation that talks to the link throws PortError(reason).
    // Bytes already received are still handed out first when `keep_input`.
    void lose_link(const std::string& reason = "device disconnected", bool keep_input = false);
    // Make the next write() calls throw this error instead of writing.
    void fail_writes_with(std::function<void()> thrower);
    // What out_waiting() reports.
    void set_out_waiting(size_t n);
    // Each write() blocks this long before it takes the bytes.
    void set_write_delay(double seconds);

    // --- what the program did ---
    Bytes written() const;               // every byte written, in order
    std::vector<Bytes> writes() const;   // one entry per write() call
    std::vector<double> write_timeouts_seen() const;  // write_timeout() at each write()
    int flushes() const;
    int resets() const;
    bool closed() const;
    bool dtr() const;
    int cancels() const;

    // --- Port ---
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

private:
    void check_link_locked() const;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable timers_cv_;  // wakes the timers when the port goes away
    std::vector<std::thread> timers_;
    bool ending_ = false;
    double read_timeout_;
    double write_timeout_ = 30.0;
    double write_delay_ = 0.0;
    Bytes input_;
    Bytes written_;
    std::vector<Bytes> writes_;
    std::vector<double> timeouts_seen_;
    WriteHook hook_;
    ReadHook read_hook_;
    std::function<void()> write_failure_;
    std::optional<std::string> lost_;
    size_t out_waiting_ = 0;
    int flushes_ = 0;
    int resets_ = 0;
    int cancels_ = 0;
    bool closed_ = false;
    bool dtr_ = false;
};

// A FakePort that passes for a Bluetooth Low Energy link.
class FakeBlePort : public FakePort {
public:
    bool is_ble() const override { return true; }
};

}  // namespace velkor::test
