// One program per adapter: a serial device that one Velkor-Console has open
// is refused to a second one, which never writes to it and names whoever
// holds that device; a program killed outright leaves no lock behind. The
// adapter simulator is the adapter.
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/pty_pair.h"
#include "support/pty_terminal_posix.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::eventually;

const std::string F10_KEY = "\x1b[21~";

std::unique_ptr<test::PtyTerminal> start_console(const test::ScratchFolder& home, const test::SimProcess& sim) {
    return std::make_unique<test::PtyTerminal>(
        test::console_exe(), std::vector<std::string>{"--port", sim.path()},
        std::map<std::string, std::string>{{"HOME", home.path().string()}, {"VELKOR_UPDATE_URL", ""}});
}

// The same, as started from another window: through a shell that waits for
// it, so that it is no sibling of the programs this test starts (their
// parent is this test, its parent is the shell).
std::unique_ptr<test::PtyTerminal> start_console_elsewhere(const test::ScratchFolder& home,
                                                           const test::SimProcess& sim) {
    return std::make_unique<test::PtyTerminal>(
        "/bin/sh", std::vector<std::string>{"-c", "\"$0\" \"$@\"; exit $?", test::console_exe(), "--port", sim.path()},
        std::map<std::string, std::string>{{"HOME", home.path().string()}, {"VELKOR_UPDATE_URL", ""}});
}

// A one-shot command on `port` from a second window; it gives up after the
// open's usual wait.
test::RunResult run_on(const test::ScratchFolder& home, const std::vector<std::string>& command,
                       const std::string& port) {
    test::RunOptions o;
    o.args = command;
    o.args.insert(o.args.end(), {"--port", port});
    o.env["HOME"] = home.path().string();
    o.env["VELKOR_UPDATE_URL"] = std::nullopt;
    o.cwd = home.path().string();
    o.timeout = 60;
    return test::run_program(test::console_exe(), o);
}

std::string refused(const std::string& port) {
    return "Connecting to " + port + "...\r\nCan't open " + port + ": could not open port " + port +
           ": in use by another program\n\n";
}

// The console shows the adapter's greeting and holds the terminal in raw mode.
bool console_up(test::PtyTerminal& term, const test::SimProcess& sim, size_t from = 0) {
    return term.wait_for("[connected to " + sim.path() + "]", 15, from) &&
           term.wait_for("[Velkor Adapter v0.9.6]", 10, from) &&
           eventually([&] { return !(term.modes().c_lflag & ICANON); }, 10);
}

// The process number that the program at `term` printed after `label` and a
// space; 0 when none came.
pid_t printed_pid(const test::PtyTerminal& term, const std::string& label) {
    const std::string start = label + " ";
    if (!term.wait_for(start, 10)) return 0;
    const size_t at = term.screen().find(start) + start.size();
    if (!term.wait_for("\n", 10, at)) return 0;
    const std::string screen = term.screen();
    const std::string digits = screen.substr(at, screen.find_first_not_of("0123456789", at) - at);
    return digits.empty() ? 0 : static_cast<pid_t>(std::stol(digits));
}

// Waits until the process `pid` runs `program`: it has made its exec.
bool runs(pid_t pid, const std::string& program) {
    return eventually(
        [&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            return std::getline(in, name) && name == program;
        },
        10);
}

// "process N, NAME" for each, in the order of the process numbers, as the
// hint lists them.
std::string processes(std::vector<std::pair<pid_t, std::string>> which) {
    std::sort(which.begin(), which.end());
    std::string text;
    for (const auto& [pid, name] : which) {
        if (!text.empty()) text += "; ";
        text += "process " + std::to_string(pid) + ", " + name;
    }
    return text;
}

Bytes without_keep_alive(Bytes b) {
    b.erase(std::remove(b.begin(), b.end(), '\xff'), b.end());
    return b;
}

TEST(OneProgramPerAdapter, ASecondProgramIsTurnedAwayAndTheFirstGoesOn) {
    test::ScratchFolder home;
    test::SimProcess sim;
    auto console = start_console(home, sim);
    ASSERT_TRUE(console_up(*console, sim)) << console->screen();
    sim.clear();

    // An update from a second window, as a user might start it. The console
    // holding the adapter was started by the same parent (this test), as two
    // programs started from one shell are: it is named all the same.
    test::write_file(home / "pkg.vfw", test::make_package("0.9.8", 5000));
    const test::RunResult r = run_on(home, {"update", (home / "pkg.vfw").string()}, sim.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string pid = std::to_string(console->pid());
    EXPECT_EQ(r.out, refused(sim.path()) + sim.path() + " is still held by another copy of this program (process " +
                         pid + ", Velkor-Console).\nClose that copy, or end it (kill " + pid +
                         "), then try again.\n")
        << r.err;

    // The adapter heard nothing from the second program; the first never
    // noticed it.
    EXPECT_EQ(without_keep_alive(sim.received()), "");
    EXPECT_EQ(sim.opens(), 1);
    const size_t from = console->mark();
    console->type("hello");
    EXPECT_NE(sim.wait_received("hello", 10).find("hello"), Bytes::npos);
    EXPECT_TRUE(console->wait_for("hello", 10, from));
    EXPECT_EQ(console->screen().find("[adapter not responding"), std::string::npos) << console->screen();
    console->type(F10_KEY);
    EXPECT_EQ(console->wait_exit(10), std::optional<int>(0));
}

TEST(OneProgramPerAdapter, AnotherProgramOnTheDeviceIsNamedNotACopyOnAnotherDevice) {
    // A console on the adapter, and a second device that a locking tool
    // holds while the user runs the program on it.
    test::ScratchFolder home;
    test::SimProcess sim;
    auto console = start_console_elsewhere(home, sim);
    ASSERT_TRUE(console_up(*console, sim)) << console->screen();
    test::PtyPair other;
    test::PtyTerminal locker("/usr/bin/flock", {"-x", other.path(), "-c", "echo locked $$; exec cat"});
    const pid_t cat = printed_pid(locker, "locked");
    ASSERT_NE(cat, 0) << locker.screen();
    ASSERT_TRUE(runs(cat, "cat"));

    // The program flock started shares the open file that holds the lock:
    // both hold it.
    const test::RunResult r = run_on(home, {"macros-save", (home / "m.txt").string()}, other.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, refused(other.path()) + other.path() + " is held by another program (" +
                         processes({{locker.pid(), "flock"}, {cat, "cat"}}) +
                         ").\nClose that program, then try again.\n")
        << r.err;

    // Both went on undisturbed.
    locker.type("\x04");
    EXPECT_EQ(locker.wait_exit(10), std::optional<int>(0)) << locker.screen();
    const size_t from = console->mark();
    console->type("hello");
    EXPECT_TRUE(console->wait_for("hello", 10, from));
    console->type(F10_KEY);
    EXPECT_EQ(console->wait_exit(10), std::optional<int>(0));
}

TEST(OneProgramPerAdapter, TheChildHoldingALockWhoseTakerEndedIsNamedNotAProgramThatMerelyHasTheDeviceOpen) {
    // From a shell: flock takes the device's lock and starts a program that
    // inherits it; beside them, another program has the device open without
    // any lock. Then flock is killed, and its child holds the lock on.
    test::ScratchFolder home;
    test::PtyPair device;
    test::PtyTerminal shell(
        "/bin/sh",
        {"-c",
         "flock -x \"$0\" /bin/sh -c 'echo holder $$; exec sleep 300' & locker=$!; echo locker $locker; "
         "sleep 300 < \"$0\" & echo bystander $!; "
         "wait $locker; echo locker gone; exec cat",
         device.path()});
    const pid_t locker = printed_pid(shell, "locker");
    const pid_t holder = printed_pid(shell, "holder");
    const pid_t bystander = printed_pid(shell, "bystander");
    ASSERT_NE(locker, 0) << shell.screen();
    ASSERT_NE(holder, 0) << shell.screen();
    ASSERT_NE(bystander, 0) << shell.screen();
    ASSERT_TRUE(runs(holder, "sleep"));
    ASSERT_TRUE(runs(bystander, "sleep"));
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(bystander) + "/fd/0"), fs::path(device.path()));
    ASSERT_EQ(::kill(locker, SIGKILL), 0);
    ASSERT_TRUE(shell.wait_for("locker gone", 10)) << shell.screen();

    const test::RunResult r = run_on(home, {"macros-save", (home / "m.txt").string()}, device.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, refused(device.path()) + device.path() + " is held by another program (" +
                         processes({{holder, "sleep"}}) + ").\nClose that program, then try again.\n")
        << r.err;

    // Ending the shell hangs its terminal up, which ends both.
    shell.type("\x04");
    EXPECT_EQ(shell.wait_exit(10), std::optional<int>(0)) << shell.screen();
}

TEST(OneProgramPerAdapter, AProgramKilledOutrightLeavesNoLockBehind) {
    test::ScratchFolder home;
    test::SimProcess sim;
    auto first = start_console(home, sim);
    ASSERT_TRUE(console_up(*first, sim)) << first->screen();
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait_exit(10).has_value());
    EXPECT_EQ(first->end_signal(), SIGKILL);
    ASSERT_TRUE(sim.wait_connected(false, 10));

    auto second = start_console(home, sim);
    ASSERT_TRUE(console_up(*second, sim)) << second->screen();
    EXPECT_EQ(second->screen().find("in use by another program"), std::string::npos);
    second->type(F10_KEY);
    EXPECT_EQ(second->wait_exit(10), std::optional<int>(0));
}

}  // namespace
}  // namespace velkor
