/*
 * Checks what the user gets to see of a scan and of a Bluetooth failure. Found devices become
 * sorted records, first directly through scan_records() and then through ble_scan() with a fake
 * central. Failures become an explanation chosen by their reason or their text, followed by a tail
 * with the original kind and message. The tests that install the fake central uninstall it at
 * their end, so the next test starts without it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "core/errors.h"
#include "lowenergy/ble_serial.h"
#include "lowenergy/bluetooth_thread.h"
#include "support/fake_central.h"

namespace velkor {
namespace {

using test::FakeCentral;

// The two names are easy to swap: the device's own comes first, the advertised one second.
Discovered seen(std::string address, std::optional<std::string> device_name, std::optional<std::string> local,
                std::optional<int> rssi) {
    return Discovered{DeviceRecord{std::move(address), std::move(device_name)}, Advertisement{std::move(local), rssi}};
}

TEST(ScanRecords, AdaptersFirstStrongestFirstAndNoSignalLast) {
    // Adapters go from strong to weak: 04 at -40, then 02 at -70. 03 has no signal and the 0 of 05
    // counts as none, so both go last among the adapters, in the order they came in.
    const std::vector<Discovered> found = {
        seen("01", std::nullopt, "Thermometer", -20),         // strong other device
        seen("02", std::nullopt, "Velkor Adapter", -70),      // weak adapter
        seen("03", std::nullopt, "Velkor Adapter", std::nullopt),
        seen("04", "Velkor Adapter", std::nullopt, -40),      // device name only
        seen("05", std::nullopt, "Ostrel Adapter", 0),         // 0 counts as none
        seen("06", std::nullopt, std::nullopt, -90),           // no name at all
        seen("07", "Lamp", "Desk Light", -50),                 // advertised name wins
    };
    // Puts a space after each identifier, the last one too, hence the trailing space in the
    // expected texts.
    auto ids = [](const std::vector<ScanRecord>& rs) {
        std::string out;
        for (const auto& r : rs) out += r.identifier + " ";
        return out;
    };
    EXPECT_EQ(ids(scan_records(found, false)), "04 02 03 05 ");
    const auto all = scan_records(found, true);
    // The others follow all adapters, even 01, whose -20 is the strongest signal of the lot.
    EXPECT_EQ(ids(all), "04 02 03 05 01 07 06 ");
    EXPECT_EQ(all[0], (ScanRecord{"04", "Velkor Adapter", -40, true}));
    // The 0 counts as no signal for the order only; the record still carries it.
    EXPECT_EQ(all[3], (ScanRecord{"05", "Ostrel Adapter", 0, true}));
    EXPECT_EQ(all[5], (ScanRecord{"07", "Desk Light", -50, false}));
    EXPECT_EQ(all[6], (ScanRecord{"06", "(no name)", -90, false}));
    EXPECT_TRUE(scan_records({seen("01", std::nullopt, "Thermometer", -20)}, false).empty());
}

TEST(BleScan, WithoutSupportNothingIsScanned) {
    auto fake = FakeCentral::install();
    set_ble_available_for_tests(false);
    EXPECT_TRUE(ble_scan(4.0, true).empty());
    // The fake was given no devices, so an empty list proves little by itself. The count shows
    // that the central wasn't asked at all.
    EXPECT_EQ(fake->discover_calls(), 0);
    FakeCentral::uninstall();
}

TEST(BleScan, ScansOnTheBluetoothThreadAndPassesFailuresOn) {
    auto fake = FakeCentral::install();
    test::FakeDevice a;
    a.record = {"AA:AA:AA:AA:AA:AA", std::nullopt};
    a.advs = {Advertisement{"Velkor Adapter", -60}};
    test::FakeDevice b;
    b.record = {"BB:BB:BB:BB:BB:BB", std::nullopt};
    b.advs = {Advertisement{std::nullopt, -30}};
    fake->devices = {b, a};
    // Without arguments only adapters are listed, so the stronger but nameless device is left out;
    // the call after this one includes it.
    EXPECT_EQ(ble_scan(), (std::vector<ScanRecord>{{"AA:AA:AA:AA:AA:AA", "Velkor Adapter", -60, true}}));
    EXPECT_EQ(ble_scan(6.0, true).size(), 2u);
    // Thrown on the Bluetooth thread, it has to reach the caller with its type intact, because the
    // explanation depends on the reason inside.
    fake->discover_error = BluetoothUnavailable("Bluetooth is turned off", UnavailableReason::powered_off);
    EXPECT_THROW(ble_scan(), BluetoothUnavailable);
    FakeCentral::uninstall();
}

TEST(PairedAdapters, OnlyWindowsListsThemAndOnlyAdapters) {
    auto fake = FakeCentral::install();
    test::FakeDevice a;
    a.record = {"AA:AA:AA:AA:AA:AA", "Velkor Adapter"};
    a.paired = true;
    test::FakeDevice b;
    b.record = {"BB:BB:BB:BB:BB:BB", "Headphones"};
    b.paired = true;
    fake->devices = {a, b};
    using List = std::vector<std::pair<std::string, std::string>>;
    // The argument says whether to act as on Windows, so both answers can be tested on any system.
    // The headphones are paired too, but their name rules them out.
    EXPECT_EQ(ble_run(_windows_paired_adapters(true), 15), (List{{"AA:AA:AA:AA:AA:AA", "Velkor Adapter"}}));
    EXPECT_EQ(ble_run(_windows_paired_adapters(false), 15), List{});
    FakeCentral::uninstall();
}

// The expected texts are written out in full, line breaks included, so any change to what the user
// reads has to be made here as well.
const char* const ROW1 =
    "this program is not allowed to use Bluetooth: allow it for your terminal\n"
    "app in System Settings > Privacy & Security > Bluetooth";
const char* const ROW2 =
    "the adapter would not let this computer in: it has to pair first.\n"
    "Open the adapter's Low Energy pairing window (L on its console, or\n"
    "Command+Ctrl+M on a keyboard connected to the adapter) and connect\n"
    "again within 2 minutes";
const char* const ROW3 =
    "this computer's Bluetooth can't do Bluetooth Low Energy (or it has no\n"
    "Bluetooth).  Use the adapter's Classic (serial port) pairing window and\n"
    "its Bluetooth serial port, or the USB cable.  F3 chooses another connection";
const char* const ROW4 = "Bluetooth is off on this computer";

TEST(ExplainText, FirstMatchingRowDecides) {
    // Matching ignores letter case and needs only part of the text: "insufficient resources" gets
    // the pairing advice although it says nothing about pairing. Text that fits no row comes back
    // unchanged, and so does an empty one.
    const std::pair<const char*, std::string> cases[] = {
        {"Unauthorized", ROW1},
        {"app is NOT AUTHORIZED", ROW1},
        {"Insufficient Authentication", ROW2},
        {"not encrypted", ROW2},
        {"Pairing needed", ROW2},
        {"insufficient resources", ROW2},
        {"Unsupported", ROW3},
        {"No Bluetooth adapter", ROW3},
        {"Bluetooth device is turned off", ROW4},
        {"Powered Off", ROW4},
        {"Device Not Found", "Device Not Found"},
        {"", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(BleSerial::_explain_text(text), want) << text;
}

TEST(Explain, TheReasonDecidesAndTheTailKeepsTheOwnText) {
    struct Case {
        UnavailableReason reason;
        std::string want;
    };
    // The message fits no row on purpose, so a row can only come from the reason. For `other` and
    // `none` the message itself is used.
    const Case cases[] = {
        {UnavailableReason::powered_off, ROW4},
        {UnavailableReason::unauthorized, ROW1},
        {UnavailableReason::unsupported, ROW3},
        {UnavailableReason::other, "whatever it says"},
        {UnavailableReason::none, "whatever it says"},
    };
    for (const Case& c : cases) {
        BluetoothUnavailable e("whatever it says", c.reason, "BluetoothUnavailable");
        EXPECT_EQ(BleSerial::_explain(e),
                  c.want + "\n(Bluetooth said: BluetoothUnavailable: whatever it says)");
    }
    // This error carries no reason, so its text picks the row, while the tail keeps the wording as
    // it came.
    EXPECT_EQ(BleSerial::_explain(BluetoothError("Insufficient Encryption", "BluetoothError")),
              std::string(ROW2) + "\n(Bluetooth said: BluetoothError: Insufficient Encryption)");
    EXPECT_EQ(BleSerial::_explain(BluetoothError("Unauthorized access", "BluetoothError")),
              std::string(ROW1) + "\n(Bluetooth said: BluetoothError: Unauthorized access)");
    // With no matching row the message appears twice: as the explanation and again in the tail
    // after its kind.
    EXPECT_EQ(BleSerial::_explain(BluetoothError("Something odd", "org.bluez.Error.Failed")),
              "Something odd\n(Bluetooth said: org.bluez.Error.Failed: Something odd)");
    // A timeout without a message of its own shows its name in both places, so neither is left
    // blank.
    EXPECT_EQ(BleSerial::_explain(TimeoutError()), "TimeoutError\n(Bluetooth said: TimeoutError: TimeoutError)");
    // Errors of other kinds are named as everywhere else, never by a C++ type.
    EXPECT_EQ(BleSerial::_explain(std::runtime_error("plain")), "plain\n(Bluetooth said: error: plain)");
    // Only the beginning is compared, as the words for EIO come from the system's library and can
    // differ.
    EXPECT_NE(BleSerial::_explain(std::system_error(EIO, std::generic_category(), "read"))
                  .find("\n(Bluetooth said: system error: read: "),
              std::string::npos);
    // The stack's own words stand inside the program's: its control characters show.
    EXPECT_EQ(BleSerial::_explain(BluetoothError("Odd\x1b[2J\r\nline", "org.bluez.Error\x07")),
              "Odd\\x1b[2J\\x0d\\x0aline\n(Bluetooth said: org.bluez.Error\\x07: Odd\\x1b[2J\\x0d\\x0aline)");
}

}  // namespace
}  // namespace velkor
