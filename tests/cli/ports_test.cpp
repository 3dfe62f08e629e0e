/*
 * Checks what the `ports` command prints: a line for each connection, then the adapters that a
 * Bluetooth Low Energy scan finds, or a hint when there are none. PortsRun swaps the scan, the
 * lookup of paired devices and the platform choice for plain data, so these tests need no radio
 * and can take the Windows path anywhere. The connection lines differ between computers, so they
 * are built from list_ports() at run time and only the text after them is compared with fixed
 * strings.
 */
#include <gtest/gtest.h>

#include "cli/command_ports.h"
#include "cli/commands.h"
#include "core/ble_link.h"
#include "core/errors.h"
#include "lowenergy/central.h"

namespace velkor {
namespace {

// The name is padded to 16 characters and followed by one space: "COM3" gets 13 spaces, a name of
// 16 gets one, and a longer name is not cut. Of the ranks tried here, only 2 adds the remark about
// the adapter.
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
        // Listed anew for each round, just before the command, since the expected text holds only
        // if both see the same connections.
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

const char* const HINT =
    "  no adapter found.  It does not show while a phone or computer is\n"
    "  connected to it over Low Energy (Bluefruit Connect stays connected in\n"
    "  the background: disconnect it there), or while its Bluetooth console\n"
    "  is off.  `ports --verbose` lists every device seen.\n";

// Runs `ports` with Low Energy available and the given scan; gives what it
// printed after the connection lines.
struct PortsRun {
    // What the faked scan returns, unless scan_fails is set and throws first.
    std::vector<ScanRecord> found;
    std::function<void()> scan_fails;
    std::vector<std::pair<std::string, std::string>> paired;
    bool paired_fails = false;
    bool windows = false;
    // The length and the "everything" flag of each scan asked for, so a test can check how the
    // command scanned as well as what it printed.
    std::vector<std::pair<double, bool>> scans;

    std::string operator()(bool verbose) {
        set_ble_available_for_tests(true);
        PortsSteps steps;
        steps.scan = [this](double seconds, bool everything) {
            // Noted before the failure is raised, so a scan that fails is recorded too.
            scans.emplace_back(seconds, everything);
            if (scan_fails) scan_fails();
            return found;
        };
        steps.paired = [this] {
            if (paired_fails) throw TimeoutError();
            return paired;
        };
        steps.windows = windows;
        std::string head;
        // Built after Low Energy is switched on, so these lines and the command's own are made
        // under the same setting.
        for (const auto& c : list_ports()) head += ports_line(c) + "\n";
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_ports(verbose, steps), 0);
        std::string printed = testing::internal::GetCapturedStdout();
        // Ends the override, which would otherwise outlast this run.
        set_ble_available_for_tests(std::nullopt);
        // Checks the connection lines here once, then cuts them off, which keeps the expected
        // texts of the tests the same on every computer.
        EXPECT_EQ(printed.substr(0, head.size()), head);
        return printed.substr(head.size());
    }
};

// A device without a signal reading is listed without the signal part, not with a made-up number.
TEST(PortsCommand, ListsTheAdaptersInRange) {
    PortsRun run;
    run.found = {{"AA:AA:AA:AA:AA:AA", "Velkor Adapter", -40, true}, {"BB:BB:BB:BB:BB:BB", "Ostrel Adapter", std::nullopt, true}};
    EXPECT_EQ(run(false),
              "Looking for adapters over Bluetooth Low Energy...\n"
              "  ble:AA:AA:AA:AA:AA:AA  Velkor Adapter, signal -40 dBm\n"
              "  ble:BB:BB:BB:BB:BB:BB  Ostrel Adapter\n");
    EXPECT_EQ(run.scans, (std::vector<std::pair<double, bool>>{{4.0, false}}));
}

// The verbose scan takes 6 seconds instead of 4 and asks for every device, so the adapter needs
// its mark to stand out. The hint depends on adapters, not on devices: a thermometer alone is
// listed and the hint still follows.
TEST(PortsCommand, VerboseScansLongerListsEveryDeviceAndMarksTheAdapter) {
    PortsRun run;
    run.found = {{"AA:AA:AA:AA:AA:AA", "Velkor Adapter", -70, true}, {"CC:CC:CC:CC:CC:CC", "(no name)", -30, false}};
    EXPECT_EQ(run(true),
              "Looking for adapters over Bluetooth Low Energy (and listing every device seen)...\n"
              "  ble:AA:AA:AA:AA:AA:AA  Velkor Adapter, signal -70 dBm  <- the adapter\n"
              "  ble:CC:CC:CC:CC:CC:CC  (no name), signal -30 dBm\n");
    EXPECT_EQ(run.scans, (std::vector<std::pair<double, bool>>{{6.0, true}}));

    PortsRun others;
    others.found = {{"CC:CC:CC:CC:CC:CC", "Thermometer", -30, false}};
    EXPECT_EQ(others(true),
              "Looking for adapters over Bluetooth Low Energy (and listing every device seen)...\n"
              "  ble:CC:CC:CC:CC:CC:CC  Thermometer, signal -30 dBm\n" + std::string(HINT));
}

// A failed scan does not fail the command: the reason is printed, then the same hint, and the
// status stays 0. The error text has a second line in brackets of its own, which is why the output
// closes with two.
TEST(PortsCommand, NothingFoundOrAFailedScanGivesTheHint) {
    PortsRun none;
    EXPECT_EQ(none(false), "Looking for adapters over Bluetooth Low Energy...\n" + std::string(HINT));

    PortsRun off;
    off.scan_fails = [] { throw BluetoothUnavailable("Bluetooth adapter is off", UnavailableReason::powered_off, "BluetoothUnavailable"); };
    EXPECT_EQ(off(false),
              "Looking for adapters over Bluetooth Low Energy...\n"
              "  (could not scan: Bluetooth is off on this computer\n"
              "(Bluetooth said: BluetoothUnavailable: Bluetooth adapter is off))\n" + std::string(HINT));

    PortsRun slow;
    slow.scan_fails = [] { throw TimeoutError(); };
    EXPECT_EQ(slow(false),
              "Looking for adapters over Bluetooth Low Energy...\n"
              "  (could not scan: TimeoutError\n(Bluetooth said: TimeoutError: TimeoutError))\n" + std::string(HINT));
}

// A paired adapter is enough to leave out the hint, even though the scan saw nothing. A failed
// lookup of the paired devices prints no error and counts as none paired.
TEST(PortsCommand, WindowsAlsoListsThePairedAdapters) {
    PortsRun run;
    run.windows = true;
    run.paired = {{"AA:BB:CC:DD:EE:FF", "Velkor Adapter"}};
    EXPECT_EQ(run(false),
              "Looking for adapters over Bluetooth Low Energy...\n"
              "  ble:AA:BB:CC:DD:EE:FF  Velkor Adapter  (paired with this PC: the app connects to it even when it is "
              "not seen above)\n");

    PortsRun failed;
    failed.windows = true;
    failed.paired_fails = true;
    EXPECT_EQ(failed(false), "Looking for adapters over Bluetooth Low Energy...\n" + std::string(HINT));
}

}  // namespace
}  // namespace velkor
