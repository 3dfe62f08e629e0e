/*
 * Checks how serial ports are scored and worded, and how the scored entries become the list a user
 * sees. describe_port judges one PortInfo, ble_entry makes the Low Energy entry, and list_ports
 * joins both, sorts them and drops negative scores unless everything is asked for. Ports, platform
 * and registry lookup are passed in as plain values, so the rules for each system can be tested on
 * any of them. Only a few checks near the end of the lookup and listing tests use the machine's
 * own ports and defaults.
 */
#include "core/connections.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace velkor {
namespace {

// A Windows Classic Bluetooth serial port's hardware id with the given address part.
std::string bt_hwid(const std::string& address) {
    // The address sits between "&" and "_", as in "&001122AABBCC_", which is where describe_port
    // finds it. The 00001101 at the front names the serial service.
    return "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&223B\\7&2E6F2F47&0&" + address +
           "_C00000000";
}

// The description "Board CDC" is the fallback text, so seeing it in a result means the USB rule
// did not apply. hwid stays the same whatever ids are passed, which shows that vid and pid are
// what count.
PortInfo usb(int vid, int pid, std::optional<std::string> product, std::string device = "/dev/ttyACM0") {
    PortInfo p;
    p.device = std::move(device);
    p.description = "Board CDC";
    p.hwid = "USB VID:PID=2E8A:000A";
    p.vid = vid;
    p.pid = pid;
    p.product = std::move(product);
    return p;
}

// Leaves vid, pid and product unset, so the USB rule cannot match and the later rules are tested
// alone.
PortInfo named(std::string device, std::optional<std::string> desc = std::nullopt,
               std::optional<std::string> hwid = std::nullopt) {
    PortInfo p;
    p.device = std::move(device);
    p.description = std::move(desc);
    p.hwid = std::move(hwid);
    return p;
}

// The registry as a table; records what was asked.
struct Registry {
    std::map<std::string, std::string> names;
    std::vector<std::string> asked;
    // Answers an empty string for an address without a name, which describe_port takes as "no
    // name". The function points to this Registry, which must outlive it.
    std::function<std::string(const std::string&)> lookup() {
        return [this](const std::string& addr) {
            asked.push_back(addr);
            auto it = names.find(addr);
            return it == names.end() ? std::string() : it->second;
        };
    }
};

using Result = std::pair<int, std::string>;

TEST(DescribePort, UsbRuleNeedsBothIdsAndReadsTheProductString) {
    Registry reg;
    // A missing or empty product string leaves the score at 2, while "Pico" lowers it to 1. The
    // last row would score 2 by its device name, but the USB rule comes first and decides.
    struct Case {
        PortInfo port;
        Result want;
    } cases[] = {
        {usb(0x2E8A, 0x000A, std::nullopt), {2, "USB cable"}},
        {usb(0x2E8A, 0x000A, ""), {2, "USB cable"}},
        {usb(0x2E8A, 0x000A, "Velkor adapter"), {2, "USB cable"}},
        {usb(0x2E8A, 0x000A, "Pico"), {1, "USB cable (a Raspberry Pi Pico)"}},
        // Only one id matching: judged by the later rules.
        {usb(0x2E8A, 0x0005, std::nullopt), {0, "Board CDC"}},
        {usb(0x1234, 0x000A, std::nullopt), {0, "Board CDC"}},
        {usb(0x2E8A, 0x000A, "Pico", "/dev/cu.Velkor-Adapter"), {1, "USB cable (a Raspberry Pi Pico)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_port(c.port, Platform::Linux, reg.lookup()), c.want)
            << c.port.device << " " << c.port.product.value_or("<none>");
    }
    // An id without its partner is not enough, here with pid unset instead of different.
    PortInfo vid_only = named("/dev/ttyACM1", "CDC");
    vid_only.vid = 0x2E8A;
    EXPECT_EQ(describe_port(vid_only, Platform::Linux, reg.lookup()), Result(0, "CDC"));
}

TEST(DescribePort, WindowsBluetoothPortsAreJudgedByRegistryNameThenAddress) {
    Registry reg;
    // The names differ in where and how the adapter's name appears. It must stand at the start and
    // in exact case: "Velkor Adapter 2" is accepted, "My Velkor Adapter" and "velkor adapter" are
    // not.
    reg.names = {{"001122AABBCC", "Velkor Adapter 2"},
                 {"001122AABBCD", "My Velkor Adapter"},
                 {"001122AABBCE", "Ostrel Adapter"},
                 {"001122AABBCF", "velkor adapter"},
                 {"28CDC1000002", "Phone"}};
    // With no registry name the first six digits decide: 28CDC1 and DCA632 score 2, while A0B1C2
    // scores 0 and gets no "not this adapter", since nothing is known about it. An all-zero or
    // absent address means an incoming port, with score -1.
    struct Case {
        std::string hwid;
        Result want;
    } cases[] = {
        {bt_hwid("000000000000"), {-1, "Bluetooth, incoming (not this one)"}},
        // No "&", 12 hex digits and "_" at all: no address, same as all zeros.
        {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG\\7", {-1, "Bluetooth, incoming (not this one)"}},
        {bt_hwid("001122AABBCC"), {2, "Bluetooth to Velkor Adapter 2 (00:11:22:AA:BB:CC)"}},
        {bt_hwid("001122AABBCD"), {0, "Bluetooth to My Velkor Adapter (00:11:22:AA:BB:CD, not this adapter)"}},
        {bt_hwid("001122AABBCE"), {2, "Bluetooth to Ostrel Adapter (00:11:22:AA:BB:CE)"}},
        {bt_hwid("001122AABBCF"), {0, "Bluetooth to velkor adapter (00:11:22:AA:BB:CF, not this adapter)"}},
        {bt_hwid("28CDC1000001"), {2, "Bluetooth to 28:CD:C1:00:00:01 (a Pico W)"}},
        {bt_hwid("DCA632FFFFFF"), {2, "Bluetooth to DC:A6:32:FF:FF:FF (a Pico W)"}},
        // A known name decides before the address prefix.
        {bt_hwid("28CDC1000002"), {0, "Bluetooth to Phone (28:CD:C1:00:00:02, not this adapter)"}},
        {bt_hwid("A0B1C2D3E4F5"), {0, "Bluetooth to A0:B1:C2:D3:E4:F5"}},
        // Written in lower case: matched alike, the address comes out in upper case.
        {"bthenum\\{00001101-0000-1000-8000-00805f9b34fb}_vid&0001005d_pid&223b\\7&2e6f2f47&0&001122aabbcc_c00000000",
         {2, "Bluetooth to Velkor Adapter 2 (00:11:22:AA:BB:CC)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_port(named("COM9", "Standard Serial over Bluetooth link", c.hwid), Platform::Windows,
                                reg.lookup()),
                  c.want)
            << c.hwid;
    }
    // The last row is written in lower case, yet the lookup was asked in upper case. Registry keys
    // are compared exactly, so without that conversion the name would not be found.
    EXPECT_EQ(reg.asked.back(), "001122AABBCC");
}

TEST(DescribePort, RegistryIsOnlyAskedOnWindowsAndItsFailuresMeanNoName) {
    Registry reg;
    reg.names = {{"28CDC1000002", "Phone"}};
    // The registry calls this address "Phone", which would give score 0. Getting 2 by the address
    // prefix therefore shows that the name was not used.
    const PortInfo p = named("COM9", "", bt_hwid("28CDC1000002"));
    EXPECT_EQ(describe_port(p, Platform::Linux, reg.lookup()), Result(2, "Bluetooth to 28:CD:C1:00:00:02 (a Pico W)"));
    EXPECT_EQ(describe_port(p, Platform::MacOS, reg.lookup()), Result(2, "Bluetooth to 28:CD:C1:00:00:02 (a Pico W)"));
    EXPECT_TRUE(reg.asked.empty());

    // A lookup that throws must not break the listing; it counts as no name, and the address
    // prefix decides.
    auto broken = [](const std::string&) -> std::string { throw std::runtime_error("access refused"); };
    EXPECT_EQ(describe_port(p, Platform::Windows, broken), Result(2, "Bluetooth to 28:CD:C1:00:00:02 (a Pico W)"));
    // The real lookup off Windows never finds a name.
    EXPECT_EQ(_windows_bt_name("28CDC1000002"), "");
    // Called with the port alone, so the default platform and lookup are used.
    EXPECT_EQ(describe_port(p), Result(2, "Bluetooth to 28:CD:C1:00:00:02 (a Pico W)"));
}

TEST(DescribePort, DeviceNameRulesAndTheMacHidingRule) {
    Registry reg;
    // The adapter's name is found in any case and with "-" or "_" between its words. The hiding
    // rule, score -1, applies to macOS only and spares names containing "usb" in any case. With no
    // description a hidden port reads "n/a" and a shown one gets an empty text.
    struct Case {
        PortInfo port;
        Platform platform;
        Result want;
    } cases[] = {
        {named("/dev/cu.Velkor-Adapter"), Platform::MacOS, {2, "Bluetooth serial port (Classic)"}},
        {named("/dev/tty.VELKOR_ADAPTER-SPP", "n/a"), Platform::MacOS, {2, "Bluetooth serial port (Classic)"}},
        {named("/dev/rfcomm0"), Platform::Linux, {1, "Bluetooth (rfcomm)"}},
        {named("/dev/RFCOMM1"), Platform::Windows, {1, "Bluetooth (rfcomm)"}},
        {named("/dev/cu.Bluetooth-Incoming-Port", "n/a"), Platform::MacOS, {-1, "n/a"}},
        {named("/dev/cu.debug-console"), Platform::MacOS, {-1, "n/a"}},
        {named("/dev/cu.usbmodem1101", "n/a"), Platform::MacOS, {0, "n/a"}},
        {named("/dev/cu.USBserial"), Platform::MacOS, {0, ""}},
        {named("/dev/cu.Bluetooth-Incoming-Port", "n/a"), Platform::Linux, {0, "n/a"}},
        {named("COM3"), Platform::Windows, {0, ""}},
        {named("/dev/ttyS0"), Platform::Linux, {0, ""}},
        {named("COM4", "USB Serial Device (COM4)"), Platform::Windows, {0, "USB Serial Device (COM4)"}},
        // A Bluetooth enumerator id without the serial service is no Bluetooth port.
        {named("COM5", "Link", "BTHENUM\\{0000111E-0000}&001122AABBCC_"), Platform::Windows, {0, "Link"}},
        // Nothing but a (strange) name.
        {named(""), Platform::Linux, {0, ""}},
        {named("/dev/tty\xC3\xA9\xFF\x01"), Platform::MacOS, {-1, "n/a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_port(c.port, c.platform, reg.lookup()), c.want) << c.port.device;
}

TEST(DescribePort, HugeHardwareIdIsHandled) {
    Registry reg;
    // Every "&" could begin an address, but only the last is followed by 12 hex digits and "_". A
    // matcher that recursed for each character could run out of stack here.
    std::string hwid = "BTHENUM\\{00001101}" + std::string(200000, '&') + "&28CDC1ABCDEF_";
    EXPECT_EQ(describe_port(named("COM9", "", hwid), Platform::Windows, reg.lookup()),
              Result(2, "Bluetooth to 28:CD:C1:AB:CD:EF (a Pico W)"));
}

TEST(BleEntry, ScoreFollowsSupportAndSystem) {
    EXPECT_EQ(ble_entry(Platform::Linux, true),
              (ConnectionChoice{2, "ble", "Bluetooth Low Energy (finds the adapter itself)"}));
    for (Platform p : {Platform::Linux, Platform::Windows, Platform::MacOS}) {
        ConnectionChoice c = ble_entry(p, false);
        // Without support the entry is hidden by -1, except on macOS, where 0 keeps it in the
        // list.
        EXPECT_EQ(c.score, p == Platform::MacOS ? 0 : -1);
        EXPECT_EQ(c.name, "ble");
        EXPECT_EQ(c.text.rfind("Bluetooth Low Energy (", 0), 0u) << c.text;
        EXPECT_EQ(c.text.back(), ')');
    }
}

TEST(ListPorts, SortsByScoreThenCharacterCodesStablyWithBleLast) {
    Registry reg;
    // Deliberately out of order, with COM3 twice to show that equal entries keep their input
    // order, and a serial port named "ble" to compete with the Low Energy entry.
    std::vector<PortInfo> ports = {
        named("COM3", "second COM3"),
        named("ble", "a serial port that happens to be called ble"),
        named("COM7", "", bt_hwid("28CDC1000001")),
        named("/dev/ttyS0", "zero"),
        usb(0x2E8A, 0x000A, std::nullopt, "/dev/cu.usbmodem1"),
        named("com1", "lower"),
        named("COM3", "first COM3"),
        named("COM1", "", bt_hwid("000000000000")),
        named("/dev/rfcomm0"),
        named("COM\xC3\xA9", "accented"),
        named("COMz", "plain"),
    };
    ports[1].vid = 0x2E8A;  // score 2 by a USB identity
    ports[1].pid = 0x000A;

    auto all = list_ports(ports, true, Platform::Windows, true, reg.lookup());
    std::vector<std::pair<int, std::string>> got;
    for (const auto& c : all) got.push_back({c.score, c.name + "|" + c.text});
    // Score falls first, then names go by byte value: "/" comes before "C", and "C" before "c".
    // The byte 0xC3 must count as larger than "z", so bytes compare as unsigned. "second COM3"
    // stays ahead because it came first, and the Low Energy entry follows the port of the same
    // name and score.
    std::vector<std::pair<int, std::string>> want = {
        {2, "/dev/cu.usbmodem1|USB cable"},
        {2, "COM7|Bluetooth to 28:CD:C1:00:00:01 (a Pico W)"},
        {2, "ble|USB cable"},
        {2, "ble|Bluetooth Low Energy (finds the adapter itself)"},
        {1, "/dev/rfcomm0|Bluetooth (rfcomm)"},
        {0, "/dev/ttyS0|zero"},
        {0, "COM3|second COM3"},
        {0, "COM3|first COM3"},
        {0, "COMz|plain"},
        {0, "COM\xC3\xA9|accented"},  // by character codes: after every ASCII letter
        {0, "com1|lower"},
        {-1, "COM1|Bluetooth, incoming (not this one)"},
    };
    EXPECT_EQ(got, want);

    auto shown = list_ports(ports, false, Platform::Windows, true, reg.lookup());
    // Eleven ports and the Low Energy entry make 12; only the incoming Bluetooth port, at -1, is
    // left out.
    EXPECT_EQ(shown.size(), want.size() - 1);
    for (const auto& c : shown) EXPECT_GE(c.score, 0) << c.name;
}

TEST(ListPorts, BleEntryWithoutSerialPorts) {
    Registry reg;
    EXPECT_EQ(list_ports({}, false, Platform::Linux, true, reg.lookup()),
              (std::vector<ConnectionChoice>{ble_entry(Platform::Linux, true)}));
    EXPECT_TRUE(list_ports({}, false, Platform::Linux, false, reg.lookup()).empty());
    EXPECT_TRUE(list_ports({}, false, Platform::Windows, false, reg.lookup()).empty());
    // On macOS the list is never empty, because the Low Energy entry scores 0 there even without
    // support.
    auto mac = list_ports({}, false, Platform::MacOS, false, reg.lookup());
    ASSERT_EQ(mac.size(), 1u);
    EXPECT_EQ(mac[0].score, 0);
    // Hidden, yet listed when everything is asked for.
    auto linux_all = list_ports({}, true, Platform::Linux, false, reg.lookup());
    ASSERT_EQ(linux_all.size(), 1u);
    EXPECT_EQ(linux_all[0].score, -1);
}

TEST(ListPorts, TheRealListingKeepsHiddenEntriesOnlyForShowAll) {
    bool hidden_seen = false;
    // Without arguments list_ports includes the hidden entries; passing false leaves them out, as
    // connection_choices does. What ports exist depends on the machine, so only scores are
    // checked.
    for (const auto& c : list_ports()) hidden_seen |= c.score < 0;
    for (const auto& c : list_ports(false)) EXPECT_GE(c.score, 0) << c.name;
    for (const auto& c : connection_choices()) EXPECT_GE(c.score, 0) << c.name;
    // This build has no Low Energy support: on Linux and Windows its entry is hidden.
    if (current_platform() != Platform::MacOS) {
        EXPECT_TRUE(hidden_seen);
    }
    bool ble_listed = false;
    for (const auto& c : list_ports()) ble_listed |= c.name == "ble";
    // This holds on a machine with no serial ports too, since the entry does not come from the
    // port scan.
    EXPECT_TRUE(ble_listed);
}

}  // namespace
}  // namespace velkor
