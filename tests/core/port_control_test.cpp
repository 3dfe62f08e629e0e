// Port control over scripted ports (the real-port cases are in the POSIX tests).
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/port_control.h"
#include "core/port_control_platform.h"
#include "support/fake_port.h"
#include "support/thread_keeper.h"

namespace velkor {
namespace {

using test::FakePort;

// A port with a system handle that is not a real serial handle.
class HandlePort : public FakePort {
public:
    void* os_handle() override { return this; }
};

// A port whose every step fails.
class FailingPort : public FakePort {
public:
    void cancel_read() override { throw PortError("cancel failed"); }
    void cancel_write() override { throw std::runtime_error("cancel failed"); }
    void set_dtr(bool) override { throw PortError("dtr failed"); }
    void close() override {
        FakePort::close();
        throw std::system_error(std::make_error_code(std::errc::io_error));
    }
};

// A port without cancel calls (as the Low Energy port).
class NoCancelPort : public FakePort {
public:
    bool has_cancel() const override { return false; }
};

// A port whose close hangs until the test lets it go.
class HangingPort : public FakePort {
public:
    void close() override {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return released_; });
        closed_ = true;
        cv_.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    bool wait_closed(double seconds) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return closed_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    bool closed_ = false;
};

TEST(PortControl, SetWriteTimeoutTakesTheOrdinarySettingWithoutCommTimeOuts) {
    for (auto port : {std::make_shared<FakePort>(), std::shared_ptr<FakePort>(std::make_shared<HandlePort>())}) {
        for (double s : {10.0, 30.0, 3.0, 0.0004}) {
            set_write_timeout(*port, s);
            EXPECT_DOUBLE_EQ(port->write_timeout(), s);
        }
    }
}

TEST(PortControl, CommWriteTimeOutIsWholeMillisecondsAndNeverZero) {
    struct Case {
        double seconds;
        unsigned long ms;
    };
    for (auto c : {Case{10.0, 10000}, Case{3.0, 3000}, Case{30.0, 30000}, Case{0.0004, 1}, Case{0.0015, 1},
                   Case{0.0025, 2}, Case{2.9999, 2999}, Case{0.001, 1}, Case{0.0, 1}, Case{1e12, 4294967294UL}})
        EXPECT_EQ(comm_write_timeout_ms(c.seconds), c.ms) << c.seconds;
}

TEST(PortControl, ClosePortNowOfNoneReturnsAtOnce) {
    double t0 = mono_now();
    close_port_now(nullptr, 5.0);
    EXPECT_LT(mono_now() - t0, 2.0);  // nothing like the 5 s it may wait for a close
}

// Each close_port_now below runs its closing thread through `threads`, and
// the test waits for that thread to end: returning from close_port_now only
// says that the close came back (or that it gave up waiting for it).

TEST(PortControl, ClosePortNowCancelsLowersDtrAndCloses) {
    test::ThreadKeeper threads;
    auto port = std::make_shared<FakePort>();
    port->set_dtr(true);
    close_port_now(port, 5.0, threads.starter());
    EXPECT_EQ(port->cancels(), 2);
    EXPECT_FALSE(port->dtr());
    EXPECT_TRUE(port->closed());

    auto ble_like = std::make_shared<NoCancelPort>();
    close_port_now(ble_like, 5.0, threads.starter());
    EXPECT_EQ(ble_like->cancels(), 0);
    EXPECT_TRUE(ble_like->closed());
}

TEST(PortControl, ClosePortNowSwallowsEveryError) {
    test::ThreadKeeper threads;
    auto port = std::make_shared<FailingPort>();
    EXPECT_NO_THROW(close_port_now(port, 5.0, threads.starter()));
    EXPECT_TRUE(port->closed());  // the close ran although everything before it failed
}

TEST(PortControl, ClosePortNowGivesUpOnAHangingCloseAfterWithin) {
    test::ThreadKeeper threads;
    auto port = std::make_shared<HangingPort>();
    double t0 = mono_now();
    close_port_now(port, 0.3, threads.starter());
    double took = mono_now() - t0;
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 2.0);
    // The thread left behind finishes once the close comes back.
    port->release();
    EXPECT_TRUE(port->wait_closed(5.0));
}

}  // namespace
}  // namespace velkor
