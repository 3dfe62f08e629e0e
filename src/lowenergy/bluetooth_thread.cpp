#include "lowenergy/bluetooth_thread.h"

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace velkor {

namespace {

std::mutex loop_mutex;                 // guards making the loop and starting its thread
asio::io_context* loop = nullptr;      // never replaced, stopped or destroyed
std::atomic<int> thread_starts{0};
asio::executor_work_guard<asio::io_context::executor_type>* keep_running = nullptr;

}  // namespace

asio::io_context& ble_loop() {
    std::lock_guard<std::mutex> lock(loop_mutex);
    if (!loop) {
        // Made once and never destroyed: the thread runs until the process ends,
        // and the exit path never meets a destroyed loop.
        loop = new asio::io_context(1);
        // Keeps run() going while there is no work.
        keep_running = new asio::executor_work_guard<asio::io_context::executor_type>(
            loop->get_executor());
        asio::io_context* io = loop;
        std::thread([io] {
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (...) {
                    // An escaped error of one work must not end the loop for the others.
                }
            }
        }).detach();
        ++thread_starts;
    }
    return *loop;
}

int ble_thread_starts() { return thread_starts.load(); }

namespace ble_detail {

std::chrono::steady_clock::duration to_duration(double seconds) {
    if (seconds < 0) seconds = 0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace ble_detail

asio::awaitable<void> ble_sleep(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(ble_detail::to_duration(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velkor
