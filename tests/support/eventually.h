// Waiting in a test for something another thread or process brings about.
#pragma once

#include <functional>

namespace velkor::test {

// Polls `pred` until it holds (true) or `seconds` passed (false).
bool eventually(const std::function<bool()>& pred, double seconds = 5.0);

}  // namespace velkor::test
