// Threads that the code under test starts for a test, kept so that the test
// sees them end: none may run on past the test (a test program whose threads
// are still running as it ends may not end cleanly).
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_start.h"

namespace velkor::test {

class ThreadKeeper {
public:
    ThreadKeeper() = default;
    ThreadKeeper(const ThreadKeeper&) = delete;
    ThreadKeeper& operator=(const ThreadKeeper&) = delete;
    // Waits for every thread it started.
    ~ThreadKeeper();

    // For the code under test in place of start_detached: each thread is kept.
    ThreadStarter starter();
    // Waits until every thread started so far, and any they start meanwhile, has ended.
    void join();

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace velkor::test
