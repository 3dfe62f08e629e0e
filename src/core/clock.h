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

}  // namespace velkor
