#include "core/event.h"

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/interrupt.h"

namespace velkor {

void Event::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
}

bool Event::wait(double timeout, bool interruptible) {
    const bool main = interruptible && on_main_thread();
    const double end = mono_now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!flag_) {
        if (main) {
            lock.unlock();
            check_interrupt();
            lock.lock();
            if (flag_) break;
        }
        double left = end - mono_now();
        if (left <= 0) break;
        // The signal handler cannot notify a condition variable, so the main
        // thread looks at the interrupt flag every few milliseconds.
        double slice = main ? std::min(left, 0.02) : left;
        cv_.wait_for(lock, std::chrono::duration<double>(slice));
    }
    return flag_;
}

}  // namespace velkor
