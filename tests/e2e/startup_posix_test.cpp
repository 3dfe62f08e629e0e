// Start-up as a user meets it: the built Velkor-Console chooses, opens and
// remembers its connection, with the adapter simulator on a real
// pseudo-terminal, and ends every way it can with its status and streams.
//
// The connections that the program offers come from the system's own list,
// which never holds pseudo-terminals. Where a test needs a known list, the
// program runs in a mount namespace of its own (unshare) in which a made-up
// tree covers /sys/class/tty and the simulator's terminal covers a device
// node under /dev; where namespaces are not allowed, those tests are skipped.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/ble_link.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/pty_terminal_posix.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::PtyTerminal;
using test::read_file;
using test::RunOptions;
using test::RunResult;
using test::ScratchFolder;
using test::SimProcess;
using test::write_file;

const std::string NO_PORTS =
    "No connections found.  Plug in the adapter's USB cable, or pair it with\n"
    "this computer over Bluetooth (see the manual's pairing chapters).";
const std::string BLE_LINE = "ble              Bluetooth Low Energy (Low Energy support must be installed first)";
const std::string QUESTION = "Which connection is the adapter on?";
const std::string SECOND_CHANCE = "Choose another connection (Ctrl+C quits):";

// The settings file of a home folder, in the form the program writes it.
std::string settings_text(const nlohmann::ordered_json& j) { return j.dump(2, ' ', true); }

std::string saved_macros(const std::string& file) {
    return "Saved 0 macros to " + file + "  [macros: 0 defined, 0 keys]\r\n";
}

// A home folder for one run (or several) of the program.
struct Home {
    ScratchFolder dir;
    fs::path settings() const { return dir / ".velkor-console.json"; }
    bool has_settings() const { return fs::exists(settings()); }
    void write_settings(const std::string& text) const { write_file(settings(), text); }
    nlohmann::ordered_json read_settings() const { return nlohmann::ordered_json::parse(read_file(settings())); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"HOME", dir.path().string()}, {"VELKOR_UPDATE_URL", std::nullopt}};
    }
    std::map<std::string, std::string> terminal_env() const {
        return {{"HOME", dir.path().string()}, {"VELKOR_UPDATE_URL", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    }
};

// A made-up list of serial ports, seen only by programs started through it.
class FakePorts {
public:
    FakePorts() { fs::create_directories(root_ / "tty"); }

    // Whether this machine lets a test run a program in a namespace of its own.
    static bool available() {
        static const bool ok = [] {
            if (unshare_exe().empty()) return false;
            ScratchFolder empty;
            RunOptions o;
            o.args = {"-rm", "--", "/bin/sh", "-c",
                      "mount --bind \"$1\" /sys/class/tty && mount --bind /dev/null /dev/zero && ls /sys/class/tty",
                      "sh", empty.path().string()};
            o.timeout = 30;
            try {
                RunResult r = test::run_program(unshare_exe(), o);
                return r.status == 0 && r.out.empty();
            } catch (const std::exception&) {
                return false;
            }
        }();
        return ok;
    }

    // /dev/<node> listed as the adapter's USB cable.
    void usb_adapter(const std::string& node) {
        const fs::path usb = root_ / "devices" / (node + "-usb");
        fs::create_directories(usb / "1-1:1.0");
        write_file(usb / "idVendor", "2e8a\n");
        write_file(usb / "idProduct", "000a\n");
        write_file(usb / "product", "Velkor Adapter\n");
        fs::create_directory_symlink(root_ / "bus" / "usb", usb / "1-1:1.0" / "subsystem");
        add(node, usb / "1-1:1.0");
    }
    // /dev/<node> listed as a serial port built into the computer.
    void builtin(const std::string& node) {
        const fs::path dev = root_ / "devices" / (node + "-pnp");
        fs::create_directories(dev);
        write_file(dev / "id", "PNP0501\n");
        fs::create_directory_symlink(root_ / "bus" / "pnp", dev / "subsystem");
        add(node, dev);
    }
    // Opening /dev/<node> reaches the simulator.
    void route(const std::string& node, const SimProcess& sim) {
        routes_.push_back({fs::canonical(sim.path()).string(), "/dev/" + node});
    }

    // The program and its arguments that run Velkor-Console with `args` on this list.
    std::pair<std::string, std::vector<std::string>> command(const std::vector<std::string>& args) const {
        std::vector<std::string> a = {"-rm", "--", "/bin/sh", "-c",
                                      "set -e\n"
                                      "mount --bind \"$1\" /sys/class/tty; shift\n"
                                      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\"; shift 2; done; shift\n"
                                      "exec \"$@\"",
                                      "sh", (root_ / "tty").string()};
        for (const auto& [from, to] : routes_) a.insert(a.end(), {from, to});
        a.push_back("--");
        a.push_back(test::console_exe());
        a.insert(a.end(), args.begin(), args.end());
        return {unshare_exe(), a};
    }

    RunResult run(const Home& home, const std::vector<std::string>& args,
                  std::optional<std::string> input = std::nullopt) const {
        auto [exe, a] = command(args);
        RunOptions o;
        o.args = a;
        o.env = home.env();
        o.cwd = home.dir.path().string();
        o.input = std::move(input);
        o.timeout = 60;
        return test::run_program(exe, o);
    }

    std::unique_ptr<PtyTerminal> terminal(const Home& home, const std::vector<std::string>& args) const {
        auto [exe, a] = command(args);
        return std::make_unique<PtyTerminal>(exe, a, home.terminal_env());
    }

private:
    static std::string unshare_exe() {
        for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
            if (::access(p, X_OK) == 0) return p;
        return "";
    }

    void add(const std::string& node, const fs::path& device) {
        fs::create_directories(root_ / "tty" / node);
        fs::create_directories(root_ / "bus" / "usb");
        fs::create_directories(root_ / "bus" / "pnp");
        // Absolute: the tree is seen from /sys/class/tty.
        fs::create_directory_symlink(device, root_ / "tty" / node / "device");
    }

    ScratchFolder dir_;
    fs::path root_ = dir_.path();
    std::vector<std::pair<std::string, std::string>> routes_;
};

#define REQUIRE_FAKE_PORTS()                                                                    \
    if (!FakePorts::available()) GTEST_SKIP() << "no mount namespaces here: the list of ports " \
                                                 "cannot be made up"

RunResult run(const Home& home, std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
              std::optional<std::string> interrupt_when = std::nullopt) {
    RunOptions o;
    o.args = std::move(args);
    o.env = home.env();
    o.cwd = home.dir.path().string();
    o.input = std::move(input);
    o.interrupt_when = std::move(interrupt_when);
    o.timeout = 60;
    return test::run_program(test::console_exe(), o);
}

// What the terminal shows after `from`, with the terminal's echo of Ctrl+C left out.
std::string shown_after(const PtyTerminal& term, const std::string& from) {
    const std::string screen = term.screen();
    const size_t at = screen.find(from);
    if (at == std::string::npos) return "<" + from + " not shown>";
    std::string rest = screen.substr(at + from.size());
    for (size_t c = rest.find("^C"); c != std::string::npos; c = rest.find("^C")) rest.erase(c, 2);
    return rest;
}

// What the terminal shows for the bytes written to it: every LF gains a CR.
std::string through_terminal(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    return shown;
}

bool is_ports_line(const std::string& line) {
    const size_t name = line.find(' ');
    if (name == 0 || name == std::string::npos) return false;
    if (name >= 16) return true;
    return line.size() > 16 && line.find_first_not_of(' ', name) >= 16 && line[16] == ' ';
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; at = lf + 1, lf = text.find('\n', at))
        lines.push_back(text.substr(at, lf - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

TEST(Startup, PortOpensTheSimulatorAndTheSettingsRememberIt) {
    SimProcess sim;
    Home home;
    const std::string connecting = "Connecting to " + sim.path() + "...\r\n";

    // A job that ends normally: status 0, and nothing on standard error.
    RunResult r = run(home, {"macros-save", home.path("m.txt"), "--port", sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, connecting + saved_macros(home.path("m.txt")));
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(home.has_settings()) << "created when missing";
    EXPECT_EQ(read_file(home.settings()), settings_text({{"port", sim.path()}}));

    // Every other key kept, in its place; the file in the program's form.
    home.write_settings(R"({"zeta":[1,2],"port":"/dev/ttyACM3","alpha":{"x":null,"y":"caf\u00e9"}})");
    r = run(home, {"type", home.path("missing.txt"), "-p", sim.path()});
    // The user error of a job, after the connection opened and was remembered.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, connecting + "Can't read " + home.path("missing.txt") + ": No such file or directory\n");
    EXPECT_EQ(r.err, "");
    const nlohmann::ordered_json expected = {
        {"zeta", {1, 2}}, {"port", sim.path()}, {"alpha", {{"x", nullptr}, {"y", "caf\u00e9"}}}};
    EXPECT_EQ(read_file(home.settings()), settings_text(expected));

    // Written again even when the name did not change.
    home.write_settings(R"({"port":")" + sim.path() + R"(","b":true})");
    r = run(home, {"type", home.path("missing.txt"), "--port=" + sim.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(home.settings()), settings_text({{"port", sim.path()}, {"b", true}}));
}

TEST(Startup, TheConsoleWithStandardInputFromAPipeSaysSoAndOpensNothing) {
    SimProcess sim;
    Home home;
    RunResult r = run(home, {"--port", sim.path()}, "D\r");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "The console needs a terminal; to send a file to the adapter, use: Velkor-Console type FILE\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim.opens(), 0);
    EXPECT_EQ(sim.received(), "");
    EXPECT_FALSE(home.has_settings());
}

TEST(Startup, LowEnergyNamesEndAtOnceWithoutLowEnergySupport) {
    // The tests' system bus is a socket that does not exist: no BlueZ, so no Low Energy.
    Home home;
    for (std::string name : {"ble", "BLE:11:22:33:44:55:66", "Ble"}) {
        // That the opener does not retry it is OpenPort's own test, on a driven clock.
        RunResult r = run(home, {"macros-save", home.path("m.txt"), "--port", name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "Looking for the adapter over Bluetooth Low Energy...\r\n" + ble_missing_text() + "\n")
            << name;
        EXPECT_EQ(r.err, "") << name;
    }
    EXPECT_FALSE(home.has_settings());
    EXPECT_FALSE(fs::exists(home.path("m.txt")));
}

TEST(Startup, AnUpdateUrlChangesNothingForAPackageFile) {
    // An adapter too old for updates refuses the file after connecting: a
    // user error, the same with an update location, and with an empty one.
    std::vector<std::vector<std::string>> extras = {
        {}, {"--update-url", "https://mirror.example.org/velkor/list.json"}, {"--update-url="}};
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Home>> homes;
    std::vector<std::future<RunResult>> runs;
    for (const auto& extra : extras) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--version", "0.9.3"}));
        homes.push_back(std::make_unique<Home>());
        write_file(homes.back()->dir / "pkg.vfw", test::make_package("0.9.8", 2048 - 128));
        std::vector<std::string> args{"update", "pkg.vfw", "--port", sims.back()->path()};
        args.insert(args.end(), extra.begin(), extra.end());
        runs.push_back(std::async(std::launch::async, [&home = *homes.back(), args] { return run(home, args); }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        RunResult r = runs[i].get();
        const std::string label = testing::PrintToString(extras[i]);
        EXPECT_EQ(r.status, 1) << label << r.err;
        EXPECT_EQ(r.out, "Connecting to " + sims[i]->path() +
                             "...\r\n"
                             "This adapter has firmware 0.9.3, which can't install updates from this program.\n"
                             "Install firmware 0.9.5 or later once with BOOTSEL (Pendrake support\n"
                             "can send it); from then on F5 keeps it up to date.\n")
            << label;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_EQ(homes[i]->read_settings()["port"], sims[i]->path()) << label;
    }
}

TEST(Startup, PortsListsTheConnectionsAndNothingElse) {
    SimProcess sim;  // a pseudo-terminal is never a connection
    Home home;
    RunResult r = run(home, {"ports", "--port", sim.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(r.out.ends_with("\n"));
    for (const std::string& line : lines) EXPECT_TRUE(is_ports_line(line)) << line;
#if defined(__linux__)
    EXPECT_EQ(lines.back(), BLE_LINE) << "shown although it is never offered";
#endif
    EXPECT_EQ(r.out.find("/dev/pts/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(sim.path()), std::string::npos) << r.out;
    EXPECT_FALSE(home.has_settings());
}

TEST(Startup, ChooseListsThisComputersConnectionsAndAsksUntilTheInputEnds) {
    Home home;
    RunResult r = run(home, {"--choose"}, "0\nfirst\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    if (r.out == NO_PORTS + "\n") {
        std::cout << "[ note ] this computer has no connections to offer\n";
    } else {
        // Which connections there are is this computer's business; the form is ours.
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines.front(), QUESTION);
        const size_t count = lines.size() - 2;
        for (size_t i = 1; i <= count; ++i) {
            const std::string number = "  " + std::to_string(i) + "  ";
            EXPECT_EQ(lines[i].substr(0, number.size()), number) << lines[i];
            EXPECT_TRUE(is_ports_line(lines[i].substr(number.size()))) << lines[i];
            EXPECT_FALSE(lines[i].ends_with("  <- now")) << lines[i];
        }
        // Asked again after each answer that is no entry's number; then the input ended.
        const std::string prompt = "Number (1-" + std::to_string(count) + "): ";
        EXPECT_EQ(lines.back(), prompt + prompt + prompt + "No connection chosen");
    }
    EXPECT_FALSE(home.has_settings());
}

// The long waits of the open, several runs at once.
TEST(StartupWaits, TheOpenIsTriedForTenSecondsAndADeviceThatAppearsMeanwhileOpens) {
    SimProcess sim;
    Home never, later, stopped;
    const std::string gone = never.path("gone");
    const std::string link = later.path("adapter");

    // At a terminal, with --port: the error once, nobody asked.
    const double start = mono_now();
    PtyTerminal term(test::console_exe(), {"macros-save", never.path("m.txt"), "--port", gone},
                     never.terminal_env());
    // A device that appears while the open waits to try again is opened.
    PtyTerminal waiting(test::console_exe(), {"macros-save", later.path("m.txt"), "--port", link},
                        later.terminal_env());

    // The first attempt follows the line at once; 2.5 s on, it has failed.
    ASSERT_TRUE(waiting.wait_for("Connecting to " + link + "...\r\r\n", 10)) << waiting.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(waiting.running()) << waiting.screen();
    const double plugged = mono_now();
    fs::create_symlink(sim.path(), link);
    EXPECT_EQ(waiting.wait_exit(20), std::optional<int>(0)) << waiting.screen();
    EXPECT_LT(mono_now() - plugged, 10.0);
    EXPECT_EQ(waiting.screen(),
              through_terminal("Connecting to " + link + "...\r\n" + saved_macros(later.path("m.txt"))));
    EXPECT_EQ(later.read_settings()["port"], link) << "the name as given";

    EXPECT_EQ(term.wait_exit(30), std::optional<int>(1)) << term.screen();
    const double took = mono_now() - start;
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 20.0);
    // Through the terminal each line end gains a CR; the opener's own line has CR LF already.
    const std::string screen = term.screen();
    const std::string head = "Connecting to " + gone + "...\r\r\nCan't open " + gone + ": ";
    EXPECT_EQ(screen.substr(0, head.size()), head) << screen;
    EXPECT_TRUE(screen.ends_with(": No such file or directory\r\n")) << screen;
    EXPECT_EQ(term.count("Connecting to "), 1) << screen;
    EXPECT_EQ(term.count("Can't open "), 1) << screen;
    EXPECT_EQ(term.count("\n"), 2) << screen;
    EXPECT_FALSE(never.has_settings());

    // Last, so that on a slow machine it cannot eat into the two runs' windows above.
    // Ctrl+C while the open waits to try again.
    RunResult interrupted = run(stopped, {"macros-save", stopped.path("m.txt"), "--port", stopped.path("gone")},
                                std::nullopt, "Connecting to ");
    EXPECT_TRUE(interrupted.interrupted);
    EXPECT_EQ(interrupted.status, 1);
    EXPECT_EQ(interrupted.out, "Connecting to " + stopped.path("gone") + "...\r\n\n");
    EXPECT_EQ(interrupted.err, "");
    EXPECT_FALSE(stopped.has_settings());
}

#if defined(__linux__)

// The connections of a computer with the adapter on its USB cable (the
// simulator) and a built-in serial port that is no adapter. A listed port
// needs its node under /dev, where a test cannot add any: /dev/zero and
// /dev/full, which every system has, stand in (opening /dev/full as a serial
// port fails, as a port that is no terminal does).
struct Computer {
    SimProcess sim;
    FakePorts ports;
    Computer() {
        ports.usb_adapter("zero");
        ports.route("zero", sim);
        ports.builtin("full");
    }
};

const std::string LISTED = QUESTION +
                           "\n"
                           "  1  /dev/zero        USB cable  <- likely\n"
                           "  2  /dev/full        full\n";

TEST(StartupOnAKnownComputer, PortsListsEveryConnection) {
    REQUIRE_FAKE_PORTS();
    Computer pc;
    Home home;
    RunResult r = pc.ports.run(home, {"ports"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/dev/zero        USB cable  <- likely the adapter\n/dev/full        full\n" + BLE_LINE + "\n");
    EXPECT_EQ(r.err, "");

    FakePorts none;
    r = none.run(home, {"ports", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BLE_LINE + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(home.has_settings());
}

TEST(StartupOnAKnownComputer, WithNothingToOfferNobodyIsAsked) {
    REQUIRE_FAKE_PORTS();
    FakePorts none;
    Home home;
    home.write_settings(R"({"port": "/dev/ttyACM0"})");
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--choose"}, {"macros-save", "m.txt"}}) {
        RunResult r = none.run(home, args, "1\n");
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(r.out, NO_PORTS + "\n") << testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(read_file(home.settings()), R"({"port": "/dev/ttyACM0"})");
}

TEST(StartupOnAKnownComputer, TheRememberedOrTheOnlySureConnectionOpensWithoutAQuestion) {
    REQUIRE_FAKE_PORTS();
    Computer pc;
    const std::string settled = settings_text({{"port", "/dev/zero"}});
    struct Case {
        std::string label;
        std::optional<std::string> settings;
        std::vector<std::string> more_args;
    } cases[] = {
        {"nothing remembered", std::nullopt, {}},
        {"an empty --port", std::nullopt, {"--port", ""}},
        {"remembered", R"({"port": "/dev/zero"})", {}},
        {"remembered connection gone", R"({"port": "/dev/ttyACM0"})", {}},
        {"remembered something else than a name", R"({"port": 5})", {}},
        // Without Low Energy support a remembered Low Energy name is no choice.
        {"remembered Low Energy adapter", R"({"port": "ble:D8:3A:DD:01:02:03"})", {}},
    };
    for (const auto& c : cases) {
        Home home;
        if (c.settings) home.write_settings(*c.settings);
        std::vector<std::string> args{"type", home.path("missing.txt")};
        args.insert(args.end(), c.more_args.begin(), c.more_args.end());
        // The job fails at once, but only after the connection opened and was remembered.
        RunResult r = pc.ports.run(home, args, "2\n");
        EXPECT_EQ(r.status, 1) << c.label << r.out << r.err;
        EXPECT_EQ(r.out, "Connecting to /dev/zero...\r\nCan't read " + home.path("missing.txt") +
                             ": No such file or directory\n")
            << c.label;
        EXPECT_EQ(read_file(home.settings()), settled) << c.label;
    }
}

TEST(StartupOnAKnownComputer, ChooseAlwaysAsksAndTheAnswerIsRemembered) {
    REQUIRE_FAKE_PORTS();
    Computer pc;
    Home home;
    home.write_settings(R"({"port": "/dev/full", "theirs": 1})");

    // The remembered connection is not marked; wrong answers are asked again, silently.
    RunResult r = pc.ports.run(home, {"macros-save", home.path("m.txt"), "--choose"}, "x\n3\n0\n 01 \n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string prompt = "Number (1-2): ";
    EXPECT_EQ(r.out, LISTED + prompt + prompt + prompt + prompt + "Connecting to /dev/zero...\r\n" +
                         saved_macros(home.path("m.txt")));
    EXPECT_EQ(read_file(home.settings()), settings_text({{"port", "/dev/zero"}, {"theirs", 1}}));

    // The input ends before an answer: a user error, nothing opened.
    home.write_settings(R"({"port": "/dev/full"})");
    r = pc.ports.run(home, {"--choose"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, LISTED + prompt + "No connection chosen\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(home.settings()), R"({"port": "/dev/full"})");
    EXPECT_EQ(pc.sim.opens(), 1) << "opened by the first run only";
}

TEST(StartupOnAKnownComputer, CtrlCAtTheQuestionEndsWithAnEmptyLine) {
    REQUIRE_FAKE_PORTS();
    Computer pc;
    Home home;
    auto term = pc.ports.terminal(home, {"--choose"});
    ASSERT_TRUE(term->wait_for("Number (1-2): ", 10)) << term->screen();
    term->type("\x03");
    EXPECT_EQ(term->wait_exit(10), std::optional<int>(1));
    EXPECT_EQ(shown_after(*term, "Number (1-2): "), "\r\n");
    EXPECT_FALSE(home.has_settings());
}

// SIGTERM or SIGHUP at the question end the program as killed by that signal,
// with the terminal as it was and nothing remembered.
TEST(StartupOnAKnownComputer, ATerminationSignalAtTheQuestionEndsTheProgramByIt) {
    REQUIRE_FAKE_PORTS();
    Computer pc;
    Home home;
    for (int sig : {SIGTERM, SIGHUP}) {
        auto term = pc.ports.terminal(home, {"--choose"});
        ASSERT_TRUE(term->wait_for("Number (1-2): ", 10)) << term->screen();
        term->signal(sig);
        ASSERT_TRUE(term->wait_exit(10).has_value()) << term->screen();
        EXPECT_EQ(term->end_signal(), sig) << term->screen();
        const struct termios now = term->modes(), start = term->modes_at_start();
        EXPECT_TRUE(now.c_lflag == start.c_lflag && now.c_iflag == start.c_iflag && now.c_oflag == start.c_oflag);
    }
    EXPECT_FALSE(home.has_settings());
    EXPECT_EQ(pc.sim.opens(), 0);
}

// The remembered connection (the built-in port) does not open: at a terminal
// the user gets one more choice; elsewhere the run ends. Several runs at once.
TEST(StartupWaitsOnAKnownComputer, ARememberedConnectionThatFailsGetsOneSecondChanceAtATerminal) {
    REQUIRE_FAKE_PORTS();
    Computer pc;
    const std::string remembered = R"({"port": "/dev/full"})";
    Home chosen, quit, redirected;
    for (const Home* h : {&chosen, &quit, &redirected}) h->write_settings(remembered);

    auto chooses = pc.ports.terminal(chosen, {"macros-save", chosen.path("m.txt")});
    auto quits = pc.ports.terminal(quit, {});
    auto piped = std::async(std::launch::async,
                            [&] { return pc.ports.run(redirected, {"macros-save", redirected.path("m.txt")}, "1\n"); });

    // Both terminals are asked once the first open has given up.
    const std::string prompt = "Number (1-2): ";
    ASSERT_TRUE(chooses->wait_for(prompt, 30)) << chooses->screen();
    ASSERT_TRUE(quits->wait_for(prompt, 30)) << quits->screen();
    const std::string failed = "Connecting to /dev/full...\r\r\nCan't open /dev/full: ";
    const std::string asked = "\r\n" + SECOND_CHANCE + "\r\n" + QUESTION +
                              "\r\n"
                              "  1  /dev/zero        USB cable  <- likely\r\n"
                              "  2  /dev/full        full\r\n" +
                              prompt;
    for (PtyTerminal* t : {chooses.get(), quits.get()}) {
        const std::string screen = t->screen();
        EXPECT_EQ(screen.substr(0, failed.size()), failed) << screen;
        EXPECT_TRUE(screen.ends_with(asked)) << screen;
        const size_t reason_end = screen.find("\r\n", failed.size());
        EXPECT_GT(reason_end, failed.size()) << "the system's reason follows";
    }

    chooses->type("1\r");
    EXPECT_EQ(chooses->wait_exit(30), std::optional<int>(0)) << chooses->screen();
    EXPECT_EQ(shown_after(*chooses, prompt),
              "1\r\n" + through_terminal("Connecting to /dev/zero...\r\n" + saved_macros(chosen.path("m.txt"))));
    EXPECT_EQ(read_file(chosen.settings()), settings_text({{"port", "/dev/zero"}}));

    quits->type("\x03");
    EXPECT_EQ(quits->wait_exit(10), std::optional<int>(1));
    EXPECT_EQ(shown_after(*quits, prompt), "\r\n");
    EXPECT_EQ(read_file(quit.settings()), remembered);

    // Standard input that is no terminal: the first error ends the run.
    RunResult r = piped.get();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string reason = chooses->screen().substr(
        failed.size(), chooses->screen().find("\r\n", failed.size()) - failed.size());
    EXPECT_EQ(r.out, "Connecting to /dev/full...\r\nCan't open /dev/full: " + reason + "\n");
    EXPECT_EQ(read_file(redirected.settings()), remembered);
    EXPECT_EQ(pc.sim.opens(), 1) << "opened by the run that chose it only";
}

#endif  // __linux__

}  // namespace
}  // namespace velkor
