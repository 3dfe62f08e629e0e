// The scripted port that the other tests stand on.
#include "support/fake_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace velkor {
namespace {

using test::FakePort;

TEST(FakePort, BytesFedLaterArriveInTheirTurn) {
    FakePort port(5.0);
    port.feed("now ");
    port.feed_later("later", 0.05);
    EXPECT_EQ(port.read(100), "now ");
    EXPECT_EQ(port.read(100), "later");
}

TEST(FakePort, ATimerStillRunningWhenThePortGoesAwayLeavesItAlone) {
    auto port = std::make_unique<FakePort>();
    port->feed_later("soon", 0.05);
    port->feed_later("much later", 3600.0);
    port.reset();
    // Past the moment the first bytes were due: a timer that still held the
    // port would write into freed memory now (the sanitizer build tells).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace velkor
