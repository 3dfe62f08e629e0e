// The program over Bluetooth Low Energy, run as a user runs it, against a
// stand-in BlueZ on a private bus whose adapters are adapter simulators.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/fake_bluez.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/pty_terminal_posix.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"
#include "support/text_helpers.h"

// The devices are written with designated initializers, naming only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velkor {
namespace {

using test::BluezDevice;
using test::BluezStart;
using test::BluezStop;
using test::FakeBluez;
using test::read_file;
using test::RunOptions;
using test::RunResult;
using test::ScratchFolder;
using test::SimProcess;
using test::write_file;

const std::string A1 = "C0:FF:EE:00:00:01";
const std::string A2 = "C0:FF:EE:00:00:02";
const std::string A3 = "C0:FF:EE:00:00:03";
const std::string A4 = "C0:FF:EE:00:00:04";
// The doubled backslashes put a backslash and a letter into the simulator's argument, not the
// control characters themselves.
const std::string OTHER_GREETING = "\\r\\n[Brindle Adapter v2.1]\\r\\n";

// This and the next two helpers spell out the program's progress lines in full, line ends
// included, so tests can compare exact output and tell by the address which adapter was meant.
const std::string LOOKING = "Looking for the adapter over Bluetooth Low Energy...\r\n";
std::string found(const std::string& a) { return "Found it in a scan (" + a + "); connecting...\r\n"; }
std::string connected(const std::string& a) {
    return "Connected over Bluetooth Low Energy (" + a + ", notifications).\r\n";
}

bool possible() { return test::fake_bluez_possible(); }

// One run of the program in a home of its own, pointed at the fake BlueZ.
RunResult run(const ScratchFolder& home, const FakeBluez& bluez, std::vector<std::string> args,
              double timeout = 120.0, std::map<std::string, std::optional<std::string>> env = {}) {
    // The fake bus settings go in first, the test's own variables may override them, and HOME and
    // the update URL are set last so that no test can redirect them. As HOME and the working
    // directory are both the scratch folder, the settings file and relative names such as m.txt
    // land there.
    RunOptions o;
    o.args = std::move(args);
    o.env = bluez.env();
    for (auto& [k, v] : env) o.env[k] = v;
    o.env["HOME"] = home.path().string();
    o.env["VELKOR_UPDATE_URL"] = std::nullopt;
    o.cwd = home.path().string();
    o.timeout = timeout;
    return test::run_program(test::console_exe(), o);
}

std::string settings(const ScratchFolder& home) { return read_file(home / ".velkor-console.json"); }

using test::expect_in_order;

// Steps past each hit by the length of the piece, so hits do not overlap: "aa" is counted once in
// "aaa". The piece must not be empty, or the search would stay where it is.
int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

class BleProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, and the parameterized fixtures
        // below inherit it.
        if (!possible()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock missing";
    }
};

TEST_F(BleProgram, BleFindsTheAdapterByItsNameAndRemembersItsAddress) {
    SimProcess sim({"--set", "macro:F1=HOME"}, /*tcp=*/true);
    // The thermometer has the stronger signal, -30 against -60 dBm, so choosing by strength alone
    // would pick the wrong device. The second device gives no name and gets the default, which the
    // program recognizes as an adapter.
    FakeBluez bluez({{.address = A2, .name = "Thermometer", .rssi = -30},
                     {.address = A1, .rssi = -60, .console = sim.path()}});
    ScratchFolder home;
    RunResult r = run(home, bluez, {"--port", "ble", "macros-save", "m.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Everything before "Saved" must be exactly these three lines. If the word is missing, find
    // gives npos, the whole output is compared and the check fails.
    EXPECT_EQ(r.out.substr(0, r.out.find("Saved")), LOOKING + found(A1) + connected(A1)) << r.out;
    EXPECT_NE(read_file(home / "m.txt").find("F1 = HOME"), std::string::npos);
    // Remembered as "ble:" and the address, which the next start reaches.
    EXPECT_NE(settings(home).find("\"ble:" + A1 + "\""), std::string::npos) << settings(home);
    // No port is given this time: it has to come from the settings that the first run left in the
    // same home.
    RunResult again = run(home, bluez, {"macros-save", "m2.txt"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    expect_in_order(again.out, {found(A1), connected(A1), "Saved 1 macro"});
}

TEST_F(BleProgram, BleColonAddressReachesThatAdapterAndNoOther) {
    SimProcess first({"--set", "macro:F1=FIRST"}, true);
    SimProcess second({"--set", "macro:F1=SECOND"}, true);
    // The adapter that is not asked for has the stronger signal, so a search that ignored the
    // address would tend to save FIRST instead of SECOND.
    FakeBluez bluez({{.address = A1, .rssi = -30, .console = first.path()},
                     {.address = A2, .rssi = -70, .console = second.path()}});
    ScratchFolder home;
    RunResult r = run(home, bluez, {"--port", "BLE:" + A2, "macros-save", "m.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {LOOKING, found(A2), connected(A2)});
    EXPECT_NE(read_file(home / "m.txt").find("F1 = SECOND"), std::string::npos);
    // The other adapter must not even have been opened, which its output alone would not show.
    EXPECT_EQ(first.opens(), 0);
    // The prefix is remembered in lower case, the address as given.
    EXPECT_NE(settings(home).find("\"ble:" + A2 + "\""), std::string::npos) << settings(home);
}

TEST_F(BleProgram, AnotherProductsAdapterIsPassedOverWhenSearching) {
    SimProcess other({"--greeting", OTHER_GREETING}, true);
    SimProcess ours({"--set", "macro:F1=OURS"}, true);
    FakeBluez bluez({{.address = A1, .rssi = -30, .console = other.path()},
                     {.address = A2, .rssi = -70, .console = ours.path()}});
    ScratchFolder home;
    RunResult r = run(home, bluez, {"--port", "ble", "macros-save", "m.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Whichever the search meets first, the other product is never kept.
    EXPECT_NE(r.out.find(connected(A2)), std::string::npos) << r.out;
    // The order in which the two are tried is not fixed. The message about the other product is
    // required only when the search did try that one first.
    if (r.out.find(found(A1)) != std::string::npos)
        expect_in_order(r.out, {found(A1), A1 + " is a Brindle Adapter: looking for the Velkor Adapter instead...\r\n",
                                found(A2), connected(A2)});
    EXPECT_NE(read_file(home / "m.txt").find("F1 = OURS"), std::string::npos);
    EXPECT_NE(settings(home).find("\"ble:" + A2 + "\""), std::string::npos);
}

TEST_F(BleProgram, ARememberedAdapterThatIsAnotherProductFails) {
    SimProcess other({"--greeting", OTHER_GREETING}, true);
    FakeBluez bluez({{.address = A1, .console = other.path()}});
    ScratchFolder home;
    // An address names one adapter, so a wrong product there is an error with advice, not a reason
    // to search on; the last check makes sure no search was announced.
    RunResult r = run(home, bluez, {"--port", "ble:" + A1, "macros-save", "m.txt"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find(A1 + " is a Brindle Adapter, not a Velkor Adapter.  Press F3 and choose\n"
                                        "\"ble\" (or the USB cable) to find this program's adapter."),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("looking for the Velkor Adapter instead"), std::string::npos);
}

TEST_F(BleProgram, ThreeOtherProductsInARowEndTheSearch) {
    SimProcess other({"--greeting", OTHER_GREETING}, true);
    // One simulator stands behind all four addresses, since only its greeting matters here. Four
    // are in range so that the search ends by its own limit and not because it ran out of devices.
    FakeBluez bluez({{.address = A1, .console = other.path()},
                     {.address = A2, .console = other.path()},
                     {.address = A3, .console = other.path()},
                     {.address = A4, .console = other.path()}});
    ScratchFolder home;
    RunResult r = run(home, bluez, {"--port", "ble", "macros-save", "m.txt"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("only other adapters answered, no Velkor Adapter"), std::string::npos)
        << r.out << r.err;
    // The count is a lower bound: at least three adapters must have been turned down before the
    // search gave up.
    EXPECT_GE(count_of(r.out, ": looking for the Velkor Adapter instead...\r\n"), 3) << r.out;
}

// One way of finding no adapter: the devices in range, the port asked for and the text the user
// must see. The first field also becomes the end of the test's name, so it may hold only letters,
// digits and underscores.
struct NothingFound {
    const char* what;
    std::vector<BluezDevice> devices;
    std::string port;
    std::string text;
};

// GoogleTest finds this by argument type and prints the case's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const NothingFound& n, std::ostream* os) { *os << n.what; }

// The two texts draw a line between a computer that sees no devices at all and one that sees
// others but not the adapter.
const std::string NO_DEVICES =
    "this computer found no Bluetooth Low Energy devices at all, so its\n"
    "Bluetooth probably can't do Low Energy.";
const std::string DID_NOT_SHOW = "the adapter didn't show up over Bluetooth Low Energy.\n";

class BleNothingFound : public BleProgram, public ::testing::WithParamInterface<NothingFound> {};

TEST_P(BleNothingFound, EndsWithItsText) {
    FakeBluez bluez(GetParam().devices);
    ScratchFolder home;
    RunResult r = run(home, bluez, {"--port", GetParam().port, "macros-save", "m.txt"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find(GetParam().text), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Can't open " + GetParam().port), std::string::npos) << r.out << r.err;
}

// The first and last rows both have nothing in range but expect different texts: a general search
// blames the computer's Bluetooth, while a search for one address says just that the adapter
// didn't show up.
INSTANTIATE_TEST_SUITE_P(
    Cases, BleNothingFound,
    ::testing::Values(NothingFound{"NoDevicesAtAll", {}, "ble", NO_DEVICES},
                      NothingFound{"OnlyOtherDevices", {{.address = A2, .name = "Thermometer"}}, "ble", DID_NOT_SHOW},
                      NothingFound{"ByAddressNothing", {}, "ble:" + A1, DID_NOT_SHOW}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(BleProgram, TypeAndMacrosLoadGoOverTheLinkInConfirmedPieces) {
    SimProcess sim({}, true);
    // A write carries 3 bytes of protocol header, so an MTU of 23 leaves 20 bytes of data in a
    // piece.
    FakeBluez bluez({{.address = A1, .console = sim.path(), .mtu = 23}});  // 20-byte pieces
    ScratchFolder home;
    std::string program;
    // Forty lines, numbered 10 to 400: 9 of 19 bytes and 31 of 21 make 822 bytes. At 20 bytes a
    // piece that is more than 40 pieces, enough to show how they are confirmed.
    for (int i = 10; i <= 400; i += 10) program += std::to_string(i) + " PRINT \"LINE " + std::to_string(i) + "\"\n";
    write_file(home / "prog.bas", program);
    RunResult r = run(home, bluez, {"--port", "ble", "type", "prog.bas"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(sim.received().find("400 PRINT \"LINE 400\""), std::string::npos);
    auto stats = bluez.stats(A1);
    // Shows that unconfirmed pieces were sent at all; if there were none, the limit on their run
    // below would hold without proving anything.
    EXPECT_GT(stats.command, 0);
    EXPECT_LE(stats.max_run, 3);  // never more than three unconfirmed pieces in a row

    write_file(home / "mac.txt", "F4 = CATALOG\n");
    RunResult loaded = run(home, bluez, {"--port", "ble", "macros-load", "mac.txt"});
    EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    // Asks the simulator itself, so the macro must have reached the adapter and not merely been
    // reported as loaded.
    EXPECT_EQ(sim.command("get macro:F4"), "CATALOG");
}

TEST_F(BleProgram, UpdateGoesOneBlockAtATimeAndReconnectsByAddress) {
    SimProcess sim({}, true);
    FakeBluez bluez({{.address = A1, .console = sim.path()}});
    ScratchFolder home;
    // The simulator greets with firmware 0.9.6 unless told otherwise, so 0.9.8 in the final line
    // can come only from this package.
    write_file(home / "pkg.vfw", test::make_package("0.9.8", 6000 - 128, "velkor"));
    RunResult r = run(home, bluez, {"--port", "ble", "update", "pkg.vfw"}, 180.0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {connected(A1), " KB/s, one block at a time)", "Installing.",
                            "Done: the adapter is running firmware 0.9.8."});
    // Reopened quietly by its address after the restart.
    EXPECT_EQ(count_of(r.out, LOOKING), 1);
    // Two openings: the link that carried the update and the one made after the adapter restarted.
    EXPECT_EQ(sim.opens(), 2);
    EXPECT_LE(bluez.stats(A1).max_run, 3);
}

TEST_F(BleProgram, AWriteThatNeverCompletesEndsWithItsMessage) {
    SimProcess sim({}, true);
    // The link comes up as usual and only the writes hang, so the failure has to be noticed by the
    // program's own time limit.
    FakeBluez bluez({{.address = A1, .console = sim.path(), .stall_writes = true}});
    ScratchFolder home;
    write_file(home / "m.txt", "F4 = CATALOG\n");
    const double t0 = mono_now();
    RunResult r = run(home, bluez, {"--port", "ble", "macros-load", "m.txt"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("the adapter stopped answering over Bluetooth"), std::string::npos)
        << r.out << r.err;
    // The stalled piece gives up after its 5 s, and closing is bounded too.
    EXPECT_LT(mono_now() - t0, 60.0);
}

TEST_F(BleProgram, TheRawLogCollectsWhatArrived) {
    SimProcess sim({}, true);
    FakeBluez bluez({{.address = A1, .console = sim.path()}});
    ScratchFolder home;
    // The 120 s repeats the default; it is written out only to reach the argument for extra
    // variables after it.
    RunResult r = run(home, bluez, {"--port", "ble", "macros-save", "m.txt"}, 120.0,
                      {{"VELKOR_RAWLOG", (home / "raw.log").string()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string raw = read_file(home / "raw.log");
    // The log must begin with the adapter's greeting as it came over the link, with its leading CR
    // LF still in place.
    EXPECT_TRUE(raw.starts_with("\r\n[Velkor Adapter v0.9.6]\r\n")) << raw;
}

TEST_F(BleProgram, PortsListsTheAdaptersInRangeAndVerboseEveryDevice) {
    // The thermometer has the strongest signal, so the order expected below shows that adapters
    // come before other devices whatever their strength. The last device has its name and signal
    // set to nullopt, which is not the same as leaving the name out and getting the default.
    FakeBluez bluez({{.address = A3, .name = "Thermometer", .rssi = -20},
                     {.address = A2, .rssi = -70},
                     {.address = A1, .name = "Velkor Adapter 2", .rssi = -40},
                     {.address = A4, .name = std::nullopt, .rssi = std::nullopt}});
    ScratchFolder home;
    RunResult r = run(home, bluez, {"ports"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {"Looking for adapters over Bluetooth Low Energy...\n",
                            "  ble:" + A1 + "  Velkor Adapter 2, signal -40 dBm\n",
                            "  ble:" + A2 + "  Velkor Adapter, signal -70 dBm\n"});
    EXPECT_EQ(r.out.find("Thermometer"), std::string::npos);

    // The verbose list takes in every device and marks the adapters, while the plain one leaves
    // the thermometer out.
    RunResult v = run(home, bluez, {"ports", "--verbose"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    // Adapters first, the strongest first; then the others, a device without a signal last.
    expect_in_order(v.out, {"Looking for adapters over Bluetooth Low Energy (and listing every device seen)...\n",
                            "  ble:" + A1 + "  Velkor Adapter 2, signal -40 dBm  <- the adapter\n",
                            "  ble:" + A2 + "  Velkor Adapter, signal -70 dBm  <- the adapter\n",
                            "  ble:" + A3 + "  Thermometer, signal -20 dBm\n",
                            "  ble:" + A4 + "  (no name)\n"});
}

// A device nearby names itself as it likes: its name cannot set the window's
// title, clear the screen or draw a line of its own.
TEST_F(BleProgram, PortsShowsTheControlCharactersOfADevicesNameAsEscapes) {
    // The name starts like an adapter's and goes on with a title sequence, a clear-screen sequence
    // and a line break followed by what looks like a further entry.
    FakeBluez bluez({{.address = A1, .name = "Velkor Adapter\x1b]0;X\x07\x1b[2J\r\nble:forged", .rssi = -40}});
    ScratchFolder home;
    RunResult r = run(home, bluez, {"ports", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Each control byte appears as a backslash, x and two hex digits, and the rest stays as it is,
    // all in one row. In \x0able the escape is \x0a, for the line feed, and the name goes on with
    // "ble".
    EXPECT_NE(r.out.find("  ble:" + A1 + "  Velkor Adapter\\x1b]0;X\\x07\\x1b[2J\\x0d\\x0able:forged, signal -40 dBm"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nble:forged"), std::string::npos) << r.out;
}

TEST_F(BleProgram, PortsWithoutAnAdapterGivesTheHintAndAFailedScanItsReason) {
    FakeBluez bluez({{.address = A3, .name = "Thermometer"}});
    ScratchFolder home;
    RunResult r = run(home, bluez, {"ports"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  no adapter found.  It does not show while a phone or computer is\n"), std::string::npos)
        << r.out;

    FakeBluez off({{.address = A1}}, /*powered=*/false);
    RunResult o = run(home, off, {"ports"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("  (could not scan: Bluetooth is off on this computer\n(Bluetooth said: "),
              std::string::npos)
        << o.out;
}

// The interactive console on a pseudo-terminal over a Low Energy link.
struct Console {
    // Starts the console searching with "ble" in the given home. Both the bus and the home must
    // outlive this object, because the program uses them until it exits.
    Console(FakeBluez& bluez, const ScratchFolder& home) {
        std::map<std::string, std::string> env{{"DBUS_SYSTEM_BUS_ADDRESS", bluez.bus_address()},
                                               {"HOME", home.path().string()}};
        term = std::make_unique<test::PtyTerminal>(test::console_exe(), std::vector<std::string>{"--port", "ble"},
                                                   env);
    }
    // Ends a console that is still running when a test stops early. Declared after the simulator,
    // the bus and the home, it is destroyed before them, so the program can still close its link
    // properly.
    ~Console() {
        if (term->running()) {
            term->type("\x1b[21~");  // F10
            term->wait_exit(20);
        }
    }
    std::unique_ptr<test::PtyTerminal> term;
};

TEST_F(BleProgram, TheConsoleShowsF2CountsAndComesBackAfterALostLink) {
    SimProcess sim({}, true);
    FakeBluez bluez({{.address = A1, .console = sim.path()}});
    ScratchFolder home;
    Console c(bluez, home);
    auto& term = *c.term;
    ASSERT_TRUE(term.wait_for("[connected to ble:" + A1 + "]", 60)) << term.screen();
    // Until the terminal is in raw mode, its line editing would turn the typed carriage return
    // into a newline and hold keys back, so no key is sent before this.
    ASSERT_TRUE(term.wait_raw_mode(30));
    // The worker may show the greeting before the terminal is in raw mode.
    ASSERT_TRUE(term.wait_for_lines("[Velkor Adapter v0.9.6]\r\n>", 30)) << term.screen();
    // The mark is taken before typing, so the wait below matches only what the console shows from
    // here on and not older text.
    size_t from = term.mark();
    term.type("D\r");
    ASSERT_TRUE(term.wait_for("Clock: 192 MHz", 10, from)) << term.screen().substr(from);
    from = term.mark();
    term.type("\x1b[12~");  // F2
    ASSERT_TRUE(term.wait_for(" notifications since connecting]", 10, from)) << term.screen().substr(from);
    EXPECT_NE(term.screen().find("[app: received ", from), std::string::npos);

    // The adapter's side drops the link; the console reconnects by the address.
    from = term.mark();
    bluez.drop(A1);
    ASSERT_TRUE(term.wait_for("[connected again]", 60, from)) << term.screen().substr(from);
    EXPECT_TRUE(bluez.connected(A1));
    // The adapter was opened once at the start and once after the drop, so the console made a new
    // connection and did not merely announce one.
    EXPECT_EQ(sim.opens(), 2);
    from = term.mark();
    term.type("D\r");
    EXPECT_TRUE(term.wait_for("Clock: 192 MHz", 10, from)) << term.screen().substr(from);
    from = term.mark();
    term.type("\x1b[21~");  // F10
    // A value means that the program ended by itself within the 30 s after F10.
    EXPECT_TRUE(term.wait_exit(30).has_value());
    // Closing let go of the link.
    EXPECT_TRUE(bluez.wait_connected(A1, false, 10));
}

// ---- BlueZ restarting under a Low Energy link ---------------------------------

const std::string LINK_LOST_NOTE =
    "[adapter not responding (PortError: the Bluetooth link to the adapter was lost) - waiting for it to come back; "
    "F10 quits]";

// Words of D-Bus, or of BlueZ's objects that went with it, that the user never sees.
void expect_no_bus_words(const std::string& shown) {
    for (const char* words : {"doesn't exist", "org.freedesktop.DBus", "Bluetooth said", "BluetoothGone", "org.bluez"})
        EXPECT_EQ(shown.find(words), std::string::npos) << words << " in:\n" << shown;
}

// One way for BlueZ to go away and come back: how it stops, how it starts again, and whether the
// console must first have failed to reconnect.
struct BluezRestart {
    const char* what;
    BluezStop stop;
    BluezStart start;
    bool away_for_a_search = false;  // BlueZ comes back only after a reconnection attempt gave up
};

void PrintTo(const BluezRestart& r, std::ostream* os) { *os << r.what; }

class BleBluezRestarts : public BleProgram, public ::testing::WithParamInterface<BluezRestart> {};

TEST_P(BleBluezRestarts, TheConsoleSaysTheLinkWasLostAndConnectsAgain) {
    SimProcess sim({}, true);
    FakeBluez bluez({{.address = A1, .console = sim.path()}});
    ScratchFolder home;
    Console c(bluez, home);
    auto& term = *c.term;
    ASSERT_TRUE(term.wait_for("[Velkor Adapter v0.9.6]", 60)) << term.screen();
    ASSERT_TRUE(term.wait_raw_mode(30));

    // This mark stays put through the whole outage, so the checks at the end cover everything
    // shown since the stop.
    size_t from = term.mark();
    bluez.stop(GetParam().stop);
    ASSERT_TRUE(term.wait_for(LINK_LOST_NOTE, 30, from)) << term.screen().substr(from);
    if (GetParam().away_for_a_search) {
        // While BlueZ is away the adapter is not there to find, in the usual words.
        const std::string not_there = "[still trying: Can't open ble:" + A1 + ": the adapter didn't show up over";
        // Waiting for this line before the restart ensures that one attempt has really run out
        // while BlueZ was away; otherwise BlueZ could be back before the first attempt ends.
        ASSERT_TRUE(term.wait_for(not_there, 60, from)) << term.screen().substr(from);
    }
    bluez.start(GetParam().start);
    ASSERT_TRUE(term.wait_for("[connected again]", 60, from)) << term.screen().substr(from);
    // A second mark is needed because the reply to this D must come after the reconnection, while
    // the count below still runs from the stop.
    const size_t back = term.mark();
    term.type("D\r");
    EXPECT_TRUE(term.wait_for("Clock: 192 MHz", 10, back)) << term.screen().substr(back);
    // The console keeps trying, but the notice of the lost link must appear just once in the
    // outage.
    EXPECT_EQ(term.count("[adapter not responding", from), 1) << term.screen().substr(from);
    expect_no_bus_words(term.screen().substr(from));
    EXPECT_EQ(sim.opens(), 2);
}

// The adapter's name is part of the paths of BlueZ's objects, so coming back as hci1 makes the
// paths from before useless, and the same name checks the plainer case. The others have the device
// announced at once, the power come on 1 s late, or BlueZ away until an attempt has failed.
INSTANTIATE_TEST_SUITE_P(
    Ways, BleBluezRestarts,
    ::testing::Values(BluezRestart{"CrashedBackAsHci1", BluezStop::crash, {.adapter = "hci1"}},
                      BluezRestart{"ShutDownBackAsHci1WithTheDeviceAnnounced", BluezStop::shut_down,
                                   {.adapter = "hci1", .announce = true}},
                      BluezRestart{"CrashedBackAsHci0", BluezStop::crash, {.adapter = "hci0"}},
                      BluezRestart{"CrashedBackAsHci1SwitchedOnLater", BluezStop::crash,
                                   {.adapter = "hci1", .powered_after = 1.0}},
                      BluezRestart{"CrashedAwayForASearchBackAsHci1", BluezStop::crash, {.adapter = "hci1"}, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(BleProgram, AfterABluezRestartF3ToBleReachesTheAdapterInRange) {
    SimProcess gone({}, true);
    // The different version makes the greeting tell which adapter answered: 0.9.7 can come only
    // from this one.
    SimProcess here({"--version", "0.9.7"}, true);
    FakeBluez bluez({{.address = A1, .console = gone.path()}});
    ScratchFolder home;
    Console c(bluez, home);
    auto& term = *c.term;
    ASSERT_TRUE(term.wait_for("[connected to ble:" + A1 + "]", 60)) << term.screen();
    ASSERT_TRUE(term.wait_raw_mode(30));

    size_t from = term.mark();
    bluez.stop(BluezStop::crash);
    ASSERT_TRUE(term.wait_for(LINK_LOST_NOTE, 30, from)) << term.screen().substr(from);
    // BlueZ comes back; the adapter that was connected is out of range, another is in range.
    bluez.start({.adapter = "hci0", .devices = std::vector<BluezDevice>{{.address = A2, .console = here.path()}}});

    term.type("\x1b[13~");  // F3
    ASSERT_TRUE(term.wait_for("Number (1-", 30, from)) << term.screen().substr(from);
    // The number is typed as a line of text, so the console must have left raw mode before it is
    // sent.
    ASSERT_TRUE(term.wait_line_mode(30));
    // The "ble" entry's line: "  N  ble   ...".
    const std::string listed = term.screen().substr(from);
    // The two spaces on both sides keep entries such as "ble:" with an address from matching.
    const size_t entry = listed.find("  ble  ");
    ASSERT_NE(entry, std::string::npos) << listed;
    // Goes back to the line break before the entry. If there is none, npos + 1 wraps to 0, which
    // is the start of the text.
    const size_t line = listed.rfind('\n', entry) + 1;
    // Takes what stands between the two leading spaces and the entry. In "  12  ble  " the line
    // starts at 0 and the entry at 4, so 2 characters from position 2 give "12".
    const std::string number = listed.substr(line + 2, entry - line - 2);
    ASSERT_FALSE(number.empty()) << listed;
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << listed;
    term.type(number + "\r");
    ASSERT_TRUE(term.wait_for("[connected to ble:" + A2 + " - remembered for next time]", 60, from))
        << term.screen().substr(from);
    EXPECT_EQ(term.count(found(A2), from), 1) << term.screen().substr(from);
    // Counts the announcement for any address: together with the count above, it shows that the
    // adapter in range was found once and no other was announced.
    EXPECT_EQ(term.count("Found it in a scan", from), 1) << term.screen().substr(from);
    EXPECT_TRUE(term.wait_for("[Velkor Adapter v0.9.7]", 10, from)) << term.screen().substr(from);
    expect_no_bus_words(term.screen().substr(from));
    // The choice made with F3 is saved, so the next start goes to this adapter and not to the one
    // that went out of range.
    EXPECT_NE(settings(home).find("\"ble:" + A2 + "\""), std::string::npos) << settings(home);
}

}  // namespace
}  // namespace velkor
