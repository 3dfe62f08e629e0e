// The Bluetooth thread: one io_context on one detached background thread, made
// at first use and running until the process ends. Every Low Energy operation
// is awaited there; ble_run is the bridge for the program's ordinary threads.
//
// Include this only where Low Energy work is done: it pulls in asio.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/event.h"
#include "lowenergy/central.h"

namespace velkor {

// The Bluetooth thread's io_context; the first call makes it and starts the thread.
asio::io_context& ble_loop();

// How many times the Bluetooth thread was started in this process (0 or 1).
int ble_thread_starts();

namespace ble_detail {

template <class T>
struct Outcome {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct Outcome<void> {
    std::mutex mutex;
    std::optional<bool> value;
    std::exception_ptr error;
};

// One work handed to the Bluetooth thread; touched only there.
struct Run {
    asio::cancellation_signal signal;
    bool finished = false;
};

std::chrono::steady_clock::duration to_duration(double seconds);

}  // namespace ble_detail

// Runs `work` on the Bluetooth thread and waits at most `timeout` seconds for it.
// Returns its result, or throws its own error unchanged, or TimeoutError when
// the wait ran out (the work is then cancelled in the background). Ctrl+C on
// the main thread ends the wait with Interrupted and leaves the work running.
// Never call it on the Bluetooth thread.
template <class T>
T ble_run(asio::awaitable<T> work, double timeout) {
    asio::io_context& io = ble_loop();
    auto outcome = std::make_shared<ble_detail::Outcome<T>>();
    auto done = std::make_shared<Event>();
    // The cancellation signal lives on the Bluetooth thread only: it is made,
    // emitted and destroyed there, and outlives the work it is bound to.
    auto run = std::make_shared<ble_detail::Run>();
    std::weak_ptr<ble_detail::Run> weak_run = run;
    auto finish = [&io, outcome, done, run](std::exception_ptr e, auto... v) {
        {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->error = e;
            if (!e) {
                if constexpr (sizeof...(v) == 0) outcome->value = true;
                else outcome->value.emplace(std::move(v)...);
            }
        }
        run->finished = true;
        // Released once the work's frames are gone; and the waiting thread is
        // woken only then, so that it alone holds the work's error from there on.
        asio::post(io, [keep = run, done] { done->set(); });
    };
    asio::post(io, [&io, run, finish, w = std::make_shared<asio::awaitable<T>>(std::move(work))]() mutable {
        asio::co_spawn(io, std::move(*w), asio::bind_cancellation_slot(run->signal.slot(), std::move(finish)));
    });
    run.reset();
    bool ended = done->wait(timeout);  // Interrupted passes through, the work goes on
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        if (ended) error = std::move(outcome->error);
    }
    if (!ended || error) {
        asio::post(io, [weak_run] {
            if (auto r = weak_run.lock(); r && !r->finished) r->signal.emit(asio::cancellation_type::terminal);
        });
        if (!ended) throw TimeoutError();
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        return std::move(*outcome->value);
    }
}

// On the Bluetooth thread: awaits `work` for at most `seconds`; when that runs
// out the work is cancelled and TimeoutError thrown. Cancelling the caller
// cancels the work too.
template <class T>
asio::awaitable<T> within(double seconds, asio::awaitable<T> work) {
    auto ex = co_await asio::this_coro::executor;
    struct State {
        explicit State(asio::any_io_executor e) : timer(e) {}
        asio::steady_timer timer;
        asio::cancellation_signal signal;
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    auto st = std::make_shared<State>(ex);
    asio::co_spawn(ex, std::move(work),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e, auto... v) {
                       st->done = true;
                       st->error = e;
                       if (!e) {
                           if constexpr (sizeof...(v) == 0) st->value = true;
                           else st->value.emplace(std::move(v)...);
                       }
                       st->timer.cancel();
                       // The signal must outlive the work's own frames.
                       asio::post(st->timer.get_executor(), [keep = st] {});
                   }));
    if (!st->done) {
        st->timer.expires_after(ble_detail::to_duration(seconds));
        asio::error_code ec;
        std::exception_ptr outer;
        try {
            co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            outer = std::current_exception();  // the caller itself was cancelled
        }
        if (!st->done) {
            st->signal.emit(asio::cancellation_type::terminal);
            if (outer) std::rethrow_exception(outer);
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw asio::system_error(asio::error::operation_aborted);
            throw TimeoutError();
        }
    }
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*st->value);
}

// On the Bluetooth thread: waits `seconds`; cancellation ends it with an error.
asio::awaitable<void> ble_sleep(double seconds);

}  // namespace velkor
