// Time as the program measures it.
#pragma once

#include <chrono>

namespace velkor {

// Monotonic time in seconds. It stops while the computer sleeps on Linux,
// which is what every time-out here wants.
inline double mono_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A time source for behaviour that hangs on short windows, so that a test can
// drive the time instead of racing the scheduler.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale.
    virtual double now() const = 0;
};

// The real monotonic time (mono_now).
class SteadyClock final : public Clock {
public:
    double now() const override { return mono_now(); }
};

inline const Clock& steady_clock_source() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace velkor
