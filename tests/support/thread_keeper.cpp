/*
 * Keeps the threads started through starter() in threads_, under mutex_, and joins them in join(),
 * at the latest from the destructor.
 */
#include "support/thread_keeper.h"

#include <utility>

namespace velkor::test {

ThreadKeeper::~ThreadKeeper() { join(); }

ThreadStarter ThreadKeeper::starter() {
    return [this](std::function<void()> body) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back(std::move(body));
    };
}

void ThreadKeeper::join() {
    for (;;) {
        // Joined outside the lock, because a running thread may itself use the starter; the next
        // round collects what it added.
        std::vector<std::thread> started;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            started.swap(threads_);
        }
        if (started.empty()) return;
        for (std::thread& t : started) t.join();
    }
}

}  // namespace velkor::test
