// The simulator's clock and sleep, in seconds as doubles like every time-out
// it takes.
#pragma once

#include <chrono>
#include <thread>

namespace sim {

// Seconds on the steady clock, for deadlines.
inline double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace sim
