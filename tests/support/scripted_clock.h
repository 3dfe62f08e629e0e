// Time that moves only when the test moves it, for code that takes a Clock:
// what such a test checks never hangs on how quickly its threads run.
#pragma once

#include "core/clock.h"

namespace velkor::test {

class ScriptedClock final : public Clock {
public:
    explicit ScriptedClock(double start = 0) : now_(start) {}
    double now() const override { return now_; }
    void advance(double seconds) { now_ += seconds; }

private:
    double now_;
};

}  // namespace velkor::test
