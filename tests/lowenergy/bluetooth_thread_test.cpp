/*
 * Checks how ble_run() hands a coroutine to the one background Bluetooth thread and waits for its
 * result, and how within() limits the time of work inside a coroutine. The helpers return a value,
 * name their thread, throw, or sleep long enough to be cancelled. Work that can outlive its caller
 * reports through a shared state and an Event, because a time out or an interrupt returns before
 * the work has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
#include "lowenergy/bluetooth_thread.h"

namespace velkor {
namespace {

asio::awaitable<int> answer(int v) { co_return v; }

// Tells which thread ran the coroutine, not which one called it.
asio::awaitable<std::thread::id> where() { co_return std::this_thread::get_id(); }

asio::awaitable<void> fail_with_port_error() {
    // Gives up the thread once, so the error is thrown after a resume and not on the first step.
    co_await ble_sleep(0);
    throw PortError("the adapter's console service is missing");
}

// Sleeps long; records whether it was cancelled or ran to its end.
asio::awaitable<void> long_work(std::shared_ptr<std::atomic<int>> state, std::shared_ptr<Event> ended) {
    // Cancelling arrives as an exception out of ble_sleep(). The state goes from 0 to 1 for a full
    // run or 2 for a cancelled one, and is set before the event, so whoever waited for the event
    // reads the final value.
    try {
        co_await ble_sleep(60);
        *state = 1;
    } catch (...) {
        *state = 2;
    }
    ended->set();
}

TEST(BleRun, ReturnsTheResultAndRunsOnOneBackgroundThread) {
    EXPECT_EQ(ble_run(answer(42), 10), 42);
    auto a = ble_run(where(), 10);
    EXPECT_NE(a, std::this_thread::get_id());
    std::vector<std::thread::id> others(4);
    std::vector<std::thread> threads;
    // Each caller writes to its own slot, so no lock is needed.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { others[i] = ble_run(where(), 10); });
    for (auto& t : threads) t.join();
    for (auto& id : others) EXPECT_EQ(id, a);
    // Five calls, four of them at the same time, have started the thread just once.
    EXPECT_EQ(ble_thread_starts(), 1);
}

TEST(BleRun, TheWorksOwnErrorPassesUnchanged) {
    try {
        ble_run(fail_with_port_error(), 10);
        FAIL() << "no error";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "the adapter's console service is missing");
    }
    auto bluetooth = []() -> asio::awaitable<void> {
        // The co_return after the throw is not reached, but it makes the lambda a coroutine.
        // Without it the throw would come from calling bluetooth(), before ble_run() had started.
        throw BluetoothUnavailable("off", UnavailableReason::powered_off, "BluetoothUnavailable");
        co_return;
    };
    try {
        ble_run(bluetooth(), 10);
        FAIL() << "no error";
    } catch (const BluetoothUnavailable& e) {
        // The error keeps its type and its fields on the way from one thread to the other.
        EXPECT_EQ(e.reason(), UnavailableReason::powered_off);
        EXPECT_EQ(e.kind(), "BluetoothUnavailable");
    }
}

TEST(BleRun, TimeOutComesAtTheTimeOutAndCancelsTheWork) {
    auto state = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<Event>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ble_run(long_work(state, ended), 0.3), TimeoutError);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 30.0);
    // The cancelled work ends on the Bluetooth thread, perhaps after the time out was thrown here.
    ASSERT_TRUE(ended->wait(30));
    EXPECT_EQ(state->load(), 2);
}

TEST(BleRun, AnInterruptEndsTheWaitWithoutCancellingTheWork) {
    // This test program's main thread is the one that takes Ctrl+C.
    install_interrupt_handler();
    auto state = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<Event>();
    auto gate = std::make_shared<Event>();
    // Handed over as parameters, which are copied into the coroutine's frame, because this work
    // runs on after ble_run() has thrown.
    auto work = [](std::shared_ptr<std::atomic<int>> st, std::shared_ptr<Event> g,
                   std::shared_ptr<Event> e) -> asio::awaitable<void> {
        try {
            while (!g->is_set()) co_await ble_sleep(0.01);
            *st = 1;
        } catch (...) {
            *st = 2;
        }
        e->set();
    };
    raise_interrupt();
    EXPECT_THROW(ble_run(work(state, gate, ended), 30), Interrupted);
    // Opened only after the interrupt, so a state of 1 proves that the work was still running
    // then.
    gate->set();
    ASSERT_TRUE(ended->wait(30));
    EXPECT_EQ(state->load(), 1);
}

TEST(Within, GivesTheResultInTime) {
    auto outer = []() -> asio::awaitable<int> { co_return co_await within(5.0, answer(7)); };
    EXPECT_EQ(ble_run(outer(), 10), 7);
}

TEST(Within, CancelsTheWorkAndThrowsTimeoutError) {
    auto state = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<Event>();
    auto outer = [&]() -> asio::awaitable<bool> {
        try {
            // The outer limit of 30 seconds is far off, so the time out comes from within() and is
            // caught inside the coroutine.
            co_await within(0.2, long_work(state, ended));
        } catch (const TimeoutError&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(ble_run(outer(), 30));
    ASSERT_TRUE(ended->wait(30));
    EXPECT_EQ(state->load(), 2);
}

TEST(Within, CancellingTheCallerCancelsTheWork) {
    auto state = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<Event>();
    // The limits are the other way round: ble_run() gives up after 0.3 seconds, and cancelling the
    // outer coroutine has to reach the work through within().
    auto outer = [&]() -> asio::awaitable<void> { co_await within(60, long_work(state, ended)); };
    EXPECT_THROW(ble_run(outer(), 0.3), TimeoutError);
    ASSERT_TRUE(ended->wait(30));
    EXPECT_EQ(state->load(), 2);
}

}  // namespace
}  // namespace velkor
