// Ctrl+C on Windows: the console's control handler and the waits it ends.
#include <windows.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/event.h"
#include "core/interrupt.h"
#include "core/port_control.h"
#include "support/run_program_win32.h"

namespace velkor {
namespace {

// The caller joins the thread once its wait has ended.
std::thread interrupt_after(double seconds) {
    return std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        raise_interrupt();
    });
}

TEST(Interrupt, EndsMainThreadWaitsAndIsTakenOnce) {
    install_interrupt_handler();
    HANDLE ev = static_cast<HANDLE>(interrupt_event());
    std::thread ctrl_c = interrupt_after(0.2);
    double t0 = mono_now();
    EXPECT_THROW(sleep_seconds(30), Interrupted);
    EXPECT_LT(mono_now() - t0, 5.0);
    EXPECT_FALSE(interrupt_pending());
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ctrl_c.join();

    Event never;
    ctrl_c = interrupt_after(0.2);
    t0 = mono_now();
    EXPECT_THROW(never.wait(30), Interrupted);
    EXPECT_LT(mono_now() - t0, 5.0);
    ctrl_c.join();

    // One that came while nothing waited ends the next wait at once.
    raise_interrupt();
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_THROW(sleep_seconds(30), Interrupted);
    EXPECT_NO_THROW(check_interrupt());
}

TEST(Interrupt, OtherThreadsSleepOnAndLeaveItPending) {
    install_interrupt_handler();
    raise_interrupt();
    auto slept = std::async(std::launch::async, [] {
        double t0 = mono_now();
        sleep_seconds(0.3);
        check_interrupt();
        return mono_now() - t0;
    });
    EXPECT_GT(slept.get(), 0.25);
    EXPECT_TRUE(take_interrupt());
    EXPECT_FALSE(take_interrupt());
}

// The handler sets the flag and then the event; an interrupt taken between
// the two leaves the event signalled with nothing pending.
TEST(Interrupt, AnEventLeftSignalledWithNothingPendingIsClearedByTheNextLook) {
    install_interrupt_handler();
    HANDLE ev = static_cast<HANDLE>(interrupt_event());
    ASSERT_FALSE(interrupt_pending());
    SetEvent(ev);
    EXPECT_FALSE(take_interrupt());
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    SetEvent(ev);
    EXPECT_NO_THROW(check_interrupt());
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// A copy of this program in a console of its own is sent a real Ctrl+C:
// VELKOR_TEST_CTRL_C=plain, or with-close (the window-close handler installed
// after the interrupt handler, as the console does).
const bool ctrl_c_child_done = [] {
    const char* role = std::getenv("VELKOR_TEST_CTRL_C");
    if (!role) return false;
    install_interrupt_handler();
    if (std::string(role) == "with-close") on_window_close([] { std::_Exit(9); });
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    try {
        sleep_seconds(20);
    } catch (const Interrupted&) {
        std::_Exit(42);
    }
    std::_Exit(1);
}();

TEST(Interrupt, ARealCtrlCIsTakenAndTheProcessGoesOn) {
    for (const char* role : {"plain", "with-close"}) {
        test::RunOptions o;
        o.args = {"--gtest_filter=NoSuchTest"};
        o.env["VELKOR_TEST_CTRL_C"] = role;
        o.timeout = 60;
        test::RunResult r = test::run_program_with_flags(test::this_program(), o, CREATE_NEW_CONSOLE);
        EXPECT_EQ(r.status, 42) << role << r.err;
    }
}

}  // namespace
}  // namespace velkor
