#include <gtest/gtest.h>

#include "cli/command_ports.h"
#include "cli/commands.h"
#include "core/ble_link.h"

namespace velkor {
namespace {

TEST(PortsCommand, OneLinePerConnection) {
    EXPECT_EQ(ports_line({2, "/dev/ttyACM0", "USB cable"}), "/dev/ttyACM0     USB cable  <- likely the adapter");
    EXPECT_EQ(ports_line({1, "/dev/rfcomm0", "Bluetooth (rfcomm)"}), "/dev/rfcomm0     Bluetooth (rfcomm)");
    EXPECT_EQ(ports_line({0, "COM3", ""}), "COM3             ");
    EXPECT_EQ(ports_line({-1, "/dev/cu.Bluetooth-Incoming-Port", "n/a"}), "/dev/cu.Bluetooth-Incoming-Port n/a");
    EXPECT_EQ(ports_line({0, "0123456789abcdef", "x"}), "0123456789abcdef x");
}

TEST(PortsCommand, WithoutLowEnergySupportListsTheConnectionsOnly) {
    set_ble_available_for_tests(false);
    for (bool verbose : {false, true}) {
        const auto listed = list_ports();
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_ports(verbose), 0);
        std::string printed = testing::internal::GetCapturedStdout();
        std::string want;
        for (const auto& c : listed) want += ports_line(c) + "\n";
        EXPECT_EQ(printed, want);
        // The hidden Low Energy choice is among them, and nothing is scanned.
        EXPECT_NE(printed.find("ble              Bluetooth Low Energy ("), std::string::npos);
        EXPECT_EQ(printed.find("Looking for"), std::string::npos);
    }
}

}  // namespace
}  // namespace velkor
