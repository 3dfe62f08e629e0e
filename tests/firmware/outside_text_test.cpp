// Text that the program did not write, shown inside its own lines: from every
// source of such text, bytes that would steer the terminal (ESC, BEL) or
// start a line of their own (CR, LF) come out as visible escapes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_ports.h"
#include "core/connections.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/settings.h"
#include "firmware/catalog.h"
#include "firmware/choose.h"
#include "firmware/fake_adapter.h"
#include "firmware/install.h"
#include "firmware/version.h"
#include "lowenergy/ble.h"
#include "lowenergy/ble_serial.h"
#include "lowenergy/bluetooth_thread.h"
#include "support/catalog_files.h"
#include "support/fake_central.h"
#include "support/fake_port.h"
#include "support/package_file.h"

namespace velkor {
namespace {

using test::FakeCentral;
using test::FakeDevice;

// Sets the window's title, clears the screen and starts a line of its own.
const std::string HOSTILE = "\x1b]0;X\x07\x1b[2J\r\nforged";
const std::string SHOWN = "\\x1b]0;X\\x07\\x1b[2J\\x0d\\x0aforged";
// The adapter's report is said line by line, each line indented and without
// its CRs: what can hide inside a line is the rest.
const std::string HOSTILE_IN_LINE = "\x1b]0;X\x07\x1b[2J\rforged";
const std::string SHOWN_IN_LINE = "\\x1b]0;X\\x07\\x1b[2Jforged";

// What the user sees: standard output and the message of the error that ended it.
struct Seen {
    std::string out;
    std::string error;
};

Seen seen_from(const std::function<void()>& show) {
    Seen s;
    testing::internal::CaptureStdout();
    try {
        show();
    } catch (const UserError& e) {
        s.error = e.what();
    } catch (const PortError& e) {
        s.error = e.what();
    }
    s.out = testing::internal::GetCapturedStdout();
    return s;
}

// `ports --verbose` with the devices that the fake central reports.
Seen ports_with(const std::vector<FakeDevice>& devices, bool windows) {
    auto fake = FakeCentral::install();
    fake->devices = devices;
    PortsSteps steps;
    steps.scan = [](double seconds, bool everything) { return ble_scan(seconds, everything); };
    // The Windows steps, whatever this system is.
    steps.paired = [] { return ble_run(_windows_paired_adapters(true), 15.0); };
    steps.windows = windows;
    Seen s = seen_from([&] { run_ports(true, steps); });
    FakeCentral::uninstall();
    return s;
}

// An installation against a scripted adapter that does not come back.
Seen install_with(const std::function<void(test::FakeAdapter&)>& script, const Package& package) {
    auto port = std::make_shared<test::FakePort>();
    test::FakeAdapter adapter(port);
    script(adapter);
    InstallWaits waits;
    waits.sleep = [](double) {};
    waits.reopen = [](const std::string& name, double) -> PortPtr { throw UserError("Can't open " + name); };
    return seen_from([&] { install_firmware(port, "/dev/ttyACM0", package, false, waits); });
}

Package good_package() { return Package{test::make_package("0.9.7", 3000), "pkg.vfw"}; }

// The F5 dialogue with a catalog whose texts are hostile: the offer, the list
// of every version and the download line.
Seen catalog_dialogue() {
    const nlohmann::json versions = {
        {{"version", "9.9" + HOSTILE}, {"mhz", 192}, {"channel", "release"}, {"file", "x.vfw"}, {"size", 1},
         {"sha256", std::string(64, '0')}, {"date", "2026" + HOSTILE}, {"notes", "Notes" + HOSTILE}},
        {{"version", "1.0"}, {"mhz", 192}, {"channel", "beta" + HOSTILE}, {"date", "2025"}},
    };
    const std::string key = test::test_key();
    const CatalogResult got{
        open_catalog_file(test::catalog_file(nlohmann::json{{"versions", versions}}.dump(), key), key),
        "unsupported://nowhere/"};
    std::vector<std::string> answers = {"all", "1"};
    UserDialog dialog;
    dialog.line = [&answers](const std::string& prompt) {
        write_stdout(prompt);
        const std::string a = answers.front();
        answers.erase(answers.begin());
        return a;
    };
    Settings cfg = Settings::object();
    return seen_from([&] { choose_firmware(dialog, cfg, std::string("0.9.6"), 192, [got] { return got; }); });
}

struct Source {
    std::string what;
    std::function<Seen()> show;
    std::string shown;  // how the outside text appears
};

TEST(OutsideText, ComesOutWithItsControlCharactersVisibleFromEverySource) {
    const std::vector<Source> sources = {
        {"a Bluetooth device's advertised name, listed by ports",
         [] {
             FakeDevice d;
             d.record = {"AA:AA:AA:AA:AA:AA", std::nullopt};
             d.advs = {Advertisement{"Velkor Adapter" + HOSTILE + "\xc2\x9b", -40}};
             return ports_with({d}, false);
         },
         "  ble:AA:AA:AA:AA:AA:AA  Velkor Adapter" + SHOWN + "\\u009b, signal -40 dBm  <- the adapter\n"},
        {"a paired adapter's name, listed by ports on Windows",
         [] {
             FakeDevice d;
             d.record = {"BB:BB:BB:BB:BB:BB", "Velkor Adapter" + HOSTILE};
             d.visible = false;
             d.paired = true;
             return ports_with({d}, true);
         },
         "  ble:BB:BB:BB:BB:BB:BB  Velkor Adapter" + SHOWN + "  (paired with this PC"},
        {"another product's greeting while connecting",
         [] {
             auto fake = FakeCentral::install();
             FakeDevice d;
             d.record = {"CC:CC:CC:CC:CC:CC", "Velkor Adapter"};
             d.advs = {Advertisement{"Velkor Adapter", -50}};
             // A product name ends at its line's end: no CR or LF in it.
             d.greeting = "[Evil\x1b]0;X\x07\x1b[2J Adapter v1]\r\n";
             fake->devices = {d};
             BleEnvironment env;
             env.windows = false;
             env.rawlog = std::optional<std::string>();
             Seen s = seen_from([&] { BleSerial("ble:CC:CC:CC:CC:CC:CC", 0.05, 30.0, false, env); });
             FakeCentral::uninstall();
             return s;
         },
         "CC:CC:CC:CC:CC:CC is a Evil\\x1b]0;X\\x07\\x1b[2J Adapter, not a Velkor Adapter."},
        {"a serial port's description, in the connection question and in ports",
         [] {
             const std::vector<ConnectionChoice> ports = {{0, "/dev/ttyUSB0", "FTDI" + HOSTILE}};
             return seen_from([&] {
                 print_line(ports_line(ports[0]));
                 ask_port(ports, [](const std::string&) { return std::string("1"); });
             });
         },
         "  1  /dev/ttyUSB0     FTDI" + SHOWN + "\n"},
        {"a package's product field",
         [] {
             return seen_from([] { read_package(test::make_package("1", 10, "\x1b]0;X\x07\x1b[2J\r\n"), "evil.vfw"); });
         },
         "evil.vfw is firmware for another product (\\x1b]0;X\\x07\\x1b[2J\\x0d\\x0a)."},
        {"a package's version field and file name",
         [] {
             const Package p{test::make_package("1\x1b[2J\r\nforged", 3000), "evil\x1b]0;X\x07.vfw"};
             return install_with(
                 [](test::FakeAdapter& a) {
                     a.block_answer = [](long, int) -> std::optional<std::string> { return std::string(2, '\x18'); };
                 },
                 p);
         },
         "Firmware 1\\x1b[2J\\x0d\\x0aforged (3 KB), evil\\x1b]0;X\\x07.vfw\r\n"},
        {"the adapter's answer after a cancelled transfer",
         [] {
             return install_with(
                 [](test::FakeAdapter& a) {
                     a.block_answer = [](long, int) -> std::optional<std::string> { return std::string(2, '\x18'); };
                     a.cancel_answer = "\r\n[update stopped: " + HOSTILE + "]\r\n>";
                 },
                 good_package());
         },
         "[update stopped: " + SHOWN + "]\\x0d\\x0a>\r\n"},
        {"the adapter's report after the transfer",
         [] {
             return install_with(
                 [](test::FakeAdapter& a) {
                     a.report = "\r\n[received firmware.vfw" + HOSTILE_IN_LINE +
                                "]\r\n[firmware checked: installing it and restarting; back in about 3 seconds]\r\n";
                 },
                 good_package());
         },
         "  [received firmware.vfw" + SHOWN_IN_LINE + "]\r\n"},
        {"the update site's catalog: version, date, notes and channel", catalog_dialogue,
         "New firmware 9.9" + SHOWN + " (2026" + SHOWN + "); this adapter has 0.9.6.  Notes" + SHOWN + "\r\n"},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.what);
        const Seen seen = s.show();
        const std::string all = seen.out + "\n" + seen.error;
        EXPECT_NE(all.find(s.shown), std::string::npos) << all;
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
        EXPECT_EQ(all.find('\x07'), std::string::npos) << all;
        EXPECT_EQ(all.find("\nforged"), std::string::npos) << all;
        EXPECT_EQ(all.find("\rforged"), std::string::npos) << all;
    }
}

// The catalog's texts in each place the dialogue shows them.
TEST(OutsideText, TheCatalogsTextsAreVisibleInTheListAndTheDownloadLine) {
    const Seen seen = catalog_dialogue();
    EXPECT_NE(seen.out.find("   1. 9.9" + SHOWN + " release  2026" + SHOWN + "\r\n"), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("   2. 1.0            beta" + SHOWN + " 2025\r\n"), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("[downloading firmware 9.9" + SHOWN + "...]\r\n"), std::string::npos) << seen.out;
    EXPECT_TRUE(seen.error.starts_with("The download failed (")) << seen.error;
}

}  // namespace
}  // namespace velkor
