// The Windows listing of serial ports and the registry names of paired
// Bluetooth devices, against wine's own SetupAPI and registry: each test
// registers its devices itself. These tests change the machine's device list
// and registry, so they run in a wine prefix of their own
// (scripts/wine-own-prefix.sh), never in the one the other tests share.
// initguid.h before devguid.h defines the Ports class's GUID.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connections.h"
#include "core/port_listing.h"
#include "core/win32_support.h"
#include "support/paths.h"
#include "support/run_program_win32.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

// Start of the instance id of a Bluetooth serial port; 00001101 is the Serial Port service. Tests
// append the device's address as twelve upper-case hex digits and then "_C00000000".
const wchar_t* const SPP = L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&2F6C7A0B&0&";

// What one registered device is given; a missing field is not set at all.
struct Device {
    std::wstring instance_id;
    // Without it register_device creates no device key at all, so the device has no port name to
    // find.
    std::optional<std::wstring> port_name;
    std::optional<std::wstring> friendly_name;
    std::optional<std::wstring> device_desc;
};

// Fixture that fills the machine's device list and registry. Nothing here removes what a test
// registers, and the tests compare whole lists, so each of them needs a device list without ports
// from elsewhere.
class OwnPrefix : public ::testing::Test {
protected:
    void SetUp() override {
        const char* own = std::getenv("VELKOR_TEST_OWN_PREFIX");
        // A fatal failure in SetUp keeps the test body from running, so nothing is registered
        // unless the variable is set and not empty.
        ASSERT_TRUE(own && *own) << "these tests change the device list and the registry: run them "
                                    "through scripts/wine-own-prefix.sh";
    }

    // Registers a device of the Ports class as a driver's installation does.
    static void register_device(const Device& d) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
        // The assertion returns from this helper alone; the calling test is marked as failed but
        // goes on.
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA dev{};
        // SetupAPI checks this size to tell the structure's version, so it must be set before the
        // first call.
        dev.cbSize = sizeof dev;
        // The flags are 0, so the instance id is taken as the complete id and no part of it is
        // generated. A null description leaves that property unset.
        EXPECT_TRUE(SetupDiCreateDeviceInfoW(set, d.instance_id.c_str(), &GUID_DEVCLASS_PORTS,
                                             d.device_desc ? d.device_desc->c_str() : nullptr, nullptr, 0, &dev))
            << GetLastError();
        if (d.friendly_name) {
            // The size passed below is in bytes and includes the terminating NUL, at two bytes for
            // each wchar_t.
            const std::wstring& f = *d.friendly_name;
            EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_FRIENDLYNAME,
                                                          reinterpret_cast<const BYTE*>(f.c_str()),
                                                          static_cast<DWORD>((f.size() + 1) * 2)));
        }
        // The hardware id: the instance id's first part, as a list of strings.
        std::wstring hw = d.instance_id.substr(0, d.instance_id.rfind(L'\\'));
        // A list of strings ends with two NULs. This adds one, and the size + 1 below takes in the
        // one that c_str supplies. The hardware id for USB\VID_2E8A&PID_000A\E6614C311B4C7A2D is
        // USB\VID_2E8A&PID_000A.
        hw.push_back(L'\0');
        EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID,
                                                      reinterpret_cast<const BYTE*>(hw.c_str()),
                                                      static_cast<DWORD>((hw.size() + 1) * 2)));
        // Until this call the device exists in the in-memory set alone. The device key that holds
        // PortName can be created only for a registered device, so this has to come first.
        EXPECT_TRUE(SetupDiRegisterDeviceInfo(set, &dev, 0, nullptr, nullptr, nullptr)) << GetLastError();
        if (d.port_name) {
            HKEY key = SetupDiCreateDevRegKeyW(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
            EXPECT_NE(key, INVALID_HANDLE_VALUE);
            // SetupAPI reports a failed key with INVALID_HANDLE_VALUE, not with null.
            if (key != INVALID_HANDLE_VALUE) {
                const std::wstring& n = *d.port_name;
                // "COM10" is five characters, so (5 + 1) * 2 = 12 bytes are stored.
                EXPECT_EQ(RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(n.c_str()),
                                         static_cast<DWORD>((n.size() + 1) * 2)),
                          ERROR_SUCCESS);
                RegCloseKey(key);
            }
        }
        // Frees the set, not the registered device, which stays in the registry for the code under
        // test to list.
        SetupDiDestroyDeviceInfoList(set);
    }

    // Writes the value "Name" of a paired device's key, as Windows keeps it.
    static void pair(const std::wstring& addr_lower, DWORD type, const std::string& bytes) {
        // The address is used as given and must be twelve lower-case hex digits. An existing key
        // is opened again, so a second call for the same address replaces the name.
        const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\BTHPORT\\Parameters\\Devices\\" + addr_lower;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        // Type and bytes are stored exactly as passed, with no terminator added, which lets a test
        // store names that are malformed or of another type.
        EXPECT_EQ(RegSetValueExW(key, L"Name", 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The bytes of a registry string, with its terminating NUL. A text that already ends in a NUL
    // comes out with two, as a list of strings needs.
    static std::string utf16(const std::wstring& w) {
        return std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * 2);
    }

    // The paired devices and ports of the listing tests.
    static void register_the_usual_devices() {
        // The bytes after the first NUL must not show up in the listing, where this device is
        // "Velkor Adapter 2".
        pair(L"001122aabbcc", REG_BINARY, std::string("Velkor Adapter 2\0\x7f\xff junk", 22));
        pair(L"a4c3f0112233", REG_BINARY, std::string("Phone\0", 6));
        register_device({std::wstring(SPP) + L"001122AABBCC_C00000000", L"COM3",
                         L"Standard Serial over Bluetooth link (COM3)", L"Standard Serial over Bluetooth link"});
        // No name is registered for this address, so COM4 has to be recognized by the address
        // itself.
        register_device({std::wstring(SPP) + L"28CDC1123456_C00000000", L"COM4",
                         L"Standard Serial over Bluetooth link (COM4)", std::nullopt});
        // Has no friendly name, so the description must fall back to the device description. Its
        // paired name is "Phone", which rules it out as the adapter.
        register_device({std::wstring(SPP) + L"A4C3F0112233_C00000000", L"COM5", std::nullopt,
                         L"Standard Serial over Bluetooth link"});
        // The address is all zeros because no remote device belongs to this port; it is listed as
        // incoming.
        register_device({L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&2F6C7A0B&0&"
                         L"000000000000_00000000",
                         L"COM6", L"Standard Serial over Bluetooth link (COM6)", std::nullopt});
        register_device({L"USB\\VID_2E8A&PID_000A\\E6614C311B4C7A2D", L"COM9", L"USB Serial Device (COM9)",
                         std::nullopt});
        // The &MI_00 after the product id must not disturb the reading of 0403 and 6001.
        register_device({L"USB\\VID_0403&PID_6001&MI_00\\6&1A2B3C4D&0&0000", L"COM10", std::nullopt,
                         L"USB Serial Port"});
        // Not serial ports the adapter could be on, or not ports at all.
        register_device({L"ACPI\\PNP0401\\0", L"LPT1", L"ECP Printer Port (LPT1)", std::nullopt});
        register_device({L"ROOT\\PORTS\\0000", std::nullopt, L"A port without a name", std::nullopt});
    }
};

TEST_F(OwnPrefix, RegisteredPortsAreListedWithTheirFields) {
    register_the_usual_devices();
    std::vector<PortInfo> ports = enumerate_ports();
    struct Want {
        // Vendor and product ids are expected for the USB ports alone; the Bluetooth instance ids
        // contain neither.
        std::string device, description, hwid;
        std::optional<int> vid, pid;
    } want[] = {
        {"COM3", "Standard Serial over Bluetooth link (COM3)",
         "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&2F6C7A0B&0&001122AABBCC_C00000000", std::nullopt, std::nullopt},
        {"COM4", "Standard Serial over Bluetooth link (COM4)",
         "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&2F6C7A0B&0&28CDC1123456_C00000000", std::nullopt, std::nullopt},
        {"COM5", "Standard Serial over Bluetooth link",
         "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&2F6C7A0B&0&A4C3F0112233_C00000000", std::nullopt, std::nullopt},
        {"COM6", "Standard Serial over Bluetooth link (COM6)",
         "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&2F6C7A0B&0&000000000000_00000000", std::nullopt, std::nullopt},
        {"COM9", "USB Serial Device (COM9)", "USB\\VID_2E8A&PID_000A\\E6614C311B4C7A2D", 0x2E8A, 0x000A},
        {"COM10", "USB Serial Port", "USB\\VID_0403&PID_6001&MI_00\\6&1A2B3C4D&0&0000", 0x0403, 0x6001},
    };
    // Eight devices were registered: the printer port and the one without a port name must be
    // missing. The check also stops on any port from elsewhere.
    ASSERT_EQ(ports.size(), std::size(want));
    // The system's own order is not promised: each port is looked up by name.
    for (const Want& w : want) {
        auto it = std::find_if(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.device == w.device; });
        ASSERT_NE(it, ports.end()) << w.device;
        EXPECT_EQ(it->description, w.description) << w.device;
        EXPECT_EQ(it->hwid, w.hwid) << w.device;
        EXPECT_EQ(it->vid, w.vid) << w.device;
        EXPECT_EQ(it->pid, w.pid) << w.device;
        EXPECT_EQ(it->product, std::nullopt) << w.device;
    }
}

// The list that the usual devices lead to. The number ranks an entry: 2 is likely the adapter, 0
// is some other port and -1 is listed but not offered. Higher ranks come first, and within a rank
// names are in text order, which puts COM10 before COM5.
const std::vector<ConnectionChoice> USUAL_LIST = {
    {2, "COM3", "Bluetooth to Velkor Adapter 2 (00:11:22:AA:BB:CC)"},
    {2, "COM4", "Bluetooth to 28:CD:C1:12:34:56 (a Pico W)"},
    {2, "COM9", "USB cable"},
    {0, "COM10", "USB Serial Port"},
    {0, "COM5", "Bluetooth to Phone (A4:C3:F0:11:22:33, not this adapter)"},
    {-1, "COM6", "Bluetooth, incoming (not this one)"},
};

TEST_F(OwnPrefix, PairedAdaptersAreKnownByTheirRegistryNames) {
    register_the_usual_devices();
    std::vector<ConnectionChoice> all = list_ports();
    // Stops here on an empty list, since back() below needs at least one entry.
    ASSERT_FALSE(all.empty());
    // Without Low Energy support the last entry is the hidden "ble".
    EXPECT_EQ(all.back().name, "ble");
    all.pop_back();
    EXPECT_EQ(all, USUAL_LIST);

    // Drops COM6, the one entry ranked -1. The hidden "ble" must not be offered either.
    std::vector<ConnectionChoice> offered(USUAL_LIST.begin(), USUAL_LIST.end() - 1);
    EXPECT_EQ(connection_choices(), offered);
}

TEST_F(OwnPrefix, TheRegistryNameIsReadAsWindowsKeepsIt) {
    // Whatever the value's type, the name comes out as trimmed UTF-8. A number is written in
    // decimal: the bytes 2A 01 00 00 are 0x12A, or 298. A list is joined with blanks. In the
    // broken text E9 80 begins a three-byte character that never ends, so the pair gives one
    // replacement character, and FF gives another.
    struct Case {
        const char* what;
        DWORD type;
        std::string bytes;
        std::string name;
    } cases[] = {
        {"bytes up to the first NUL", REG_BINARY, std::string("Velkor Adapter\0Phone", 20), "Velkor Adapter"},
        {"blanks around it", REG_BINARY, std::string(" \tVelkor Adapter \n\0", 19), "Velkor Adapter"},
        {"UTF-8", REG_BINARY, "Caf\xc3\xa9 d\xe2\x80\x99" "Anna", "Caf\xc3\xa9 d\xe2\x80\x99" "Anna"},
        {"not UTF-8", REG_BINARY, std::string("Caf\xe9\x80!\xff\0", 8), "Caf\xef\xbf\xbd!\xef\xbf\xbd"},
        {"no bytes", REG_BINARY, "", ""},
        {"a string", REG_SZ, utf16(L" Velkor Adapter 3 "), "Velkor Adapter 3"},
        {"a number", REG_DWORD, std::string("\x2a\x01\0\0", 4), "298"},
        {"a list of strings", REG_MULTI_SZ, utf16(std::wstring(L"Velkor\0Adapter\0", 15)), "Velkor Adapter"},
    };
    for (const Case& c : cases) {
        // Each case overwrites the value of the same key, so a name kept from an earlier call
        // would fail the next case.
        pair(L"e45f01a0b1c2", c.type, c.bytes);
        // The address comes in upper case; the key is in lower case.
        EXPECT_EQ(_windows_bt_name("E45F01A0B1C2"), c.name) << c.what;
    }
}

TEST_F(OwnPrefix, ANameThatCannotBeReadIsNoName) {
    // A key without the value, and no key at all.
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\BTHPORT\\Parameters\\Devices\\dca632000001";
    HKEY key = nullptr;
    // Creates the key and sets no value in it, so opening succeeds and reading "Name" fails. The
    // address ending in 2 has no key at all.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(_windows_bt_name("DCA632000001"), "");
    EXPECT_EQ(_windows_bt_name("DCA632000002"), "");

    // Either way such a port is judged by its address alone.
    register_device({std::wstring(SPP) + L"DCA632000001_C00000000", L"COM11", std::nullopt, std::nullopt});
    // This address contains DCA632 as well, but two digits further in: 0C DC A6 32 00 01. The
    // digits must count at the start of an address alone, so COM12 gets rank 0 and COM11 gets 2.
    register_device({std::wstring(SPP) + L"0CDCA6320001_C00000000", L"COM12", std::nullopt, std::nullopt});
    std::vector<ConnectionChoice> offered = connection_choices();
    EXPECT_EQ(offered, (std::vector<ConnectionChoice>{{2, "COM11", "Bluetooth to DC:A6:32:00:00:01 (a Pico W)"},
                                                      {0, "COM12", "Bluetooth to 0C:DC:A6:32:00:01"}}));
}

// The program as a user runs it, in a home folder of the test's own.
test::RunResult run_console(const test::ScratchFolder& home, std::vector<std::string> args) {
    test::RunOptions o;
    o.args = std::move(args);
    // The profile and the working directory both point to the scratch folder, so the run neither
    // depends on the real user's files nor leaves any there.
    o.env["USERPROFILE"] = home.path().string();
    o.env["VELKOR_UPDATE_URL"] = std::nullopt;
    o.env["VELKOR_LAUNCHER"] = std::nullopt;
    o.cwd = home.path().string();
    o.timeout = 60;
    return test::run_program_with_flags(test::console_exe(), o, 0);
}

TEST_F(OwnPrefix, ThePortsCommandShowsThemAllAndTheQuestionOffersThemInOrder) {
    register_the_usual_devices();
    test::ScratchFolder home;

    // This command shows every entry, including COM6 and the hidden "ble", which the question
    // further down leaves out.
    test::RunResult ports = run_console(home, {"ports"});
    EXPECT_EQ(ports.status, 0) << ports.err;
    EXPECT_EQ(ports.err, "");
    // The C runtime ends each line with CR LF.
    EXPECT_EQ(ports.out,
              "COM3             Bluetooth to Velkor Adapter 2 (00:11:22:AA:BB:CC)  <- likely the adapter\r\n"
              "COM4             Bluetooth to 28:CD:C1:12:34:56 (a Pico W)  <- likely the adapter\r\n"
              "COM9             USB cable  <- likely the adapter\r\n"
              "COM10            USB Serial Port\r\n"
              "COM5             Bluetooth to Phone (A4:C3:F0:11:22:33, not this adapter)\r\n"
              "COM6             Bluetooth, incoming (not this one)\r\n"
              "ble              Bluetooth Low Energy (Low Energy support must be installed first)\r\n");

    // Three are likely the adapter, so the program asks; the input ends unanswered.
    test::RunResult chosen = run_console(home, {"--choose", "type", "notes.txt"});
    EXPECT_EQ(chosen.status, 1);
    // Checks the start of the output, up to the prompt. Five entries are numbered, in the order of
    // the list above, and the range in the prompt has to agree with them.
    EXPECT_EQ(chosen.out.rfind("Which connection is the adapter on?\r\n"
                               "  1  COM3             Bluetooth to Velkor Adapter 2 (00:11:22:AA:BB:CC)  <- likely\r\n"
                               "  2  COM4             Bluetooth to 28:CD:C1:12:34:56 (a Pico W)  <- likely\r\n"
                               "  3  COM9             USB cable  <- likely\r\n"
                               "  4  COM10            USB Serial Port\r\n"
                               "  5  COM5             Bluetooth to Phone (A4:C3:F0:11:22:33, not this adapter)\r\n"
                               "Number (1-5): ",
                               0),
              0u)
        << chosen.out;
    // The message may arrive on either stream, so both are searched together.
    EXPECT_NE((chosen.out + chosen.err).find("No connection chosen"), std::string::npos) << chosen.out << chosen.err;
}

}  // namespace
}  // namespace velkor
