// A flag that threads set, clear, test and wait on.
#pragma once

#include <condition_variable>
#include <mutex>

namespace velkor {

class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the event is set or `timeout` seconds passed; returns whether
    // it is set. On the main thread Ctrl+C ends the wait with Interrupted,
    // unless `interruptible` is false (the interrupt then stays pending).
    bool wait(double timeout, bool interruptible = true);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace velkor
