// How the program starts its short-lived background threads.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace velkor {

// Runs `body` on a thread of its own; throws std::system_error when no
// thread can be had.
using ThreadStarter = std::function<void(std::function<void()>)>;

// The program's own way: the thread is detached. One still running at the
// end goes with the process (the exit path ends with _Exit). Tests hand in a
// starter that keeps their threads, so they can wait for them to end.
inline void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace velkor
