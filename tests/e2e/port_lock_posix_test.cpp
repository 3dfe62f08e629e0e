// One program per adapter: a serial device that one Velkor-Console has open
// is refused to a second one, which never writes to it; a program killed
// outright leaves no lock behind. The adapter simulator is the adapter.
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/pty_terminal_posix.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

using test::eventually;

const std::string F10_KEY = "\x1b[21~";

std::unique_ptr<test::PtyTerminal> start_console(const test::ScratchFolder& home, const test::SimProcess& sim) {
    return std::make_unique<test::PtyTerminal>(
        test::console_exe(), std::vector<std::string>{"--port", sim.path()},
        std::map<std::string, std::string>{{"HOME", home.path().string()}, {"VELKOR_UPDATE_URL", ""}});
}

// The console shows the adapter's greeting and holds the terminal in raw mode.
bool console_up(test::PtyTerminal& term, const test::SimProcess& sim, size_t from = 0) {
    return term.wait_for("[connected to " + sim.path() + "]", 15, from) &&
           term.wait_for("[Velkor Adapter v0.9.6]", 10, from) &&
           eventually([&] { return !(term.modes().c_lflag & ICANON); }, 10);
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

    // An update from a second window, as a user might start it.
    test::write_file(home / "pkg.vfw", test::make_package("0.9.8", 5000));
    test::RunOptions o;
    o.args = {"update", (home / "pkg.vfw").string(), "--port", sim.path()};
    o.env["HOME"] = home.path().string();
    o.env["VELKOR_UPDATE_URL"] = std::nullopt;
    o.cwd = home.path().string();
    o.timeout = 60;
    const test::RunResult r = test::run_program(test::console_exe(), o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string refused = "Connecting to " + sim.path() + "...\r\nCan't open " + sim.path() +
                                ": could not open port " + sim.path() + ": in use by another program\n\n" +
                                sim.path() + " is ";
    EXPECT_EQ(r.out.rfind(refused, 0), 0u) << r.out;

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
