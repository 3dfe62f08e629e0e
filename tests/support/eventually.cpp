/*
 * Tests the condition before the clock on each round, so it runs at least once even with zero
 * seconds.
 */
#include "support/eventually.h"

#include <chrono>
#include <thread>

#include "core/clock.h"

namespace velkor::test {

bool eventually(const std::function<bool()>& pred, double seconds) {
    const double end = mono_now() + seconds;
    while (!pred()) {
        if (mono_now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velkor::test
