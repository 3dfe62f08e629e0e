// Windows serial ports against a real pair of ports wired back to back.
#include <windows.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/serial_port.h"
#include "core/win32_support.h"
#include "support/eventually.h"
#include "support/serial_pair_win32.h"

namespace velkor {
namespace {

using test::eventually;
using test::SerialPair;

TEST(SerialDevicePath, ComNamesGetTheDevicePrefixOnce) {
    EXPECT_EQ(serial_device_path("COM5"), L"\\\\.\\COM5");
    EXPECT_EQ(serial_device_path("COM12"), L"\\\\.\\COM12");
    EXPECT_EQ(serial_device_path("\\\\.\\COM12"), L"\\\\.\\COM12");
}

TEST(SerialPort, AMissingPortNamesItselfAndTheSystemsReason) {
    // COM1 exists under wine (it is /dev/ttyS0); a high number does not.
    try {
        open_serial("COM42");
        FAIL() << "COM42 opened";
    } catch (const PortError& e) {
        std::string text = e.what();
        const std::string prefix = "could not open port COM42: ";
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size() + 3) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

TEST_F(SerialPair, CarriesEveryByteValueBothWaysUnchanged) {
    PortPtr a = open_serial(a_name());
    PortPtr b = open_serial(b_name());
    Bytes all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Twice over, so that a line discipline that ate or added a byte shows.
    all += all;
    EXPECT_EQ(a->write(all), all.size());
    a->flush();
    EXPECT_EQ(a->out_waiting(), 0u);
    EXPECT_EQ(collect(*b, all.size()), all);
    Bytes back(all.rbegin(), all.rend());
    EXPECT_EQ(b->write(back), back.size());
    EXPECT_EQ(collect(*a, back.size()), back);
}

TEST_F(SerialPair, ReadsWhatIsQueuedAtOnceAndOtherwiseWaitsTheReadTimeOut) {
    PortPtr a = open_serial(a_name());
    PortPtr b = open_serial(b_name());
    for (size_t size : {1, 100}) {
        double t0 = mono_now();
        EXPECT_EQ(b->read(size), "");
        double took = mono_now() - t0;
        EXPECT_GT(took, 0.03) << size;
        EXPECT_LT(took, 3.0) << size;  // the read time-out, oversleeping allowed
    }
    a->write("hello world");
    ASSERT_TRUE(eventually([&] { return b->in_waiting() == 11; }));
    EXPECT_EQ(b->read(5), "hello");
    EXPECT_EQ(b->in_waiting(), 6u);
    EXPECT_EQ(b->read(100), " world");
    EXPECT_EQ(b->read(0), "");
}

TEST_F(SerialPair, AByteThatComesDuringAReadEndsItAtOnce) {
    PortPtr a = open_serial(a_name());
    PortPtr b = open_serial(b_name(), 10.0);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        a->write("x");
    });
    double t0 = mono_now();
    Bytes got = b->read(10);
    double took = mono_now() - t0;
    later.join();
    EXPECT_EQ(got, "x");
    EXPECT_GT(took, 0.1);
    EXPECT_LT(took, 5.0);
}

TEST_F(SerialPair, ResetAndOpeningDropWhatCameBefore) {
    PortPtr a = open_serial(a_name());
    {
        PortPtr b = open_serial(b_name());
        a->write("stale");
        ASSERT_TRUE(eventually([&] { return b->in_waiting() == 5; }));
        b->reset_input_buffer();
        EXPECT_EQ(b->in_waiting(), 0u);
        EXPECT_EQ(b->read(10), "");
        b->close();
    }
    a->write("before");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PortPtr b = open_serial(b_name());
    EXPECT_EQ(b->in_waiting(), 0u);
    a->write("after");
    EXPECT_EQ(collect(*b, 5), "after");
}

TEST_F(SerialPair, AWriteThatCannotGoOutEndsWithTheWriteTimeOut) {
    // Nobody reads the other end, so the line fills up and the write stalls.
    PortPtr b = open_serial(b_name());
    PortPtr a = open_serial(a_name(), 0.05, 0.5);
    double t0 = mono_now();
    EXPECT_THROW(a->write(Bytes(4 << 20, 'x')), PortTimeoutError);
    double took = mono_now() - t0;
    EXPECT_GT(took, 0.3);
    EXPECT_LT(took, 5.0);
}

TEST_F(SerialPair, CancelAndCloseWakeCallsBlockedInAnotherThread) {
    PortPtr a = open_serial(a_name(), 0.05, 30.0);
    PortPtr b = open_serial(b_name(), 30.0);

    // A cancel that comes before the call has begun is not kept (each call
    // starts afresh): on a loaded machine the call may begin late, so the
    // cancel is given again until the call has returned.
    auto reader = std::async(std::launch::async, [&] { return b->read(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(test::eventually([&] {
        b->cancel_read();
        return reader.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }, 10));
    EXPECT_EQ(reader.get(), "");

    // Nobody reads b, so this write stalls; cancelled, it returns what went out.
    const size_t big = 4 << 20;
    auto writer = std::async(std::launch::async, [&] { return a->write(Bytes(big, 'y')); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(test::eventually([&] {
        a->cancel_write();
        return writer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }, 10));
    EXPECT_LT(writer.get(), big);

    // Nobody writes to a: its read waits until the port closes under it.
    PortPtr c = open_serial(a_name(), 30.0);
    a->close();
    auto closed_read = std::async(std::launch::async, [&]() -> std::string {
        try {
            c->read(10);
            return "returned";
        } catch (const PortError& e) {
            return e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c->close();
    ASSERT_EQ(closed_read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(closed_read.get(), "closed");
    c->close();  // again: nothing happens
    EXPECT_EQ(c->os_handle(), nullptr);
    for (auto call : {+[](Port& p) { p.in_waiting(); }, +[](Port& p) { p.read(1); },
                      +[](Port& p) { p.write("z"); }, +[](Port& p) { p.flush(); }}) {
        try {
            call(*c);
            ADD_FAILURE() << "a call on a closed port returned";
        } catch (const PortError& e) {
            EXPECT_STREQ(e.what(), "closed");
        }
    }
}

TEST_F(SerialPair, CtrlCEndsBlockedCallsOnTheMainThreadOnly) {
    install_interrupt_handler();
    PortPtr a = open_serial(a_name(), 0.05, 30.0);
    PortPtr b = open_serial(b_name(), 30.0);
    for (bool writing : {false, true}) {
        std::thread ctrl_c([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            raise_interrupt();
        });
        double t0 = mono_now();
        if (writing)
            EXPECT_THROW(a->write(Bytes(4 << 20, 'z')), Interrupted);
        else
            EXPECT_THROW(b->read(10), Interrupted);
        EXPECT_LT(mono_now() - t0, 5.0);
        ctrl_c.join();
        EXPECT_FALSE(interrupt_pending());
    }
    // Another thread's wait goes on: the interrupt belongs to the main thread.
    a->close();
    raise_interrupt();
    auto other = std::async(std::launch::async, [&] {
        PortPtr quick = open_serial(a_name(), 0.2);
        double t0 = mono_now();
        quick->read(1);
        return mono_now() - t0;
    });
    EXPECT_GT(other.get(), 0.1);
    EXPECT_TRUE(take_interrupt());
}

}  // namespace
}  // namespace velkor
