// SIGTERM and SIGHUP (a session manager, a closed terminal window) end the
// whole program the way Ctrl+C ends its work: the terminal gets its modes
// back, a transfer under way is cancelled, the port is closed, and the
// program then ends as killed by that signal. The built Velkor-Console runs
// on a pseudo-terminal, the adapter simulator is the adapter. (The
// connection question of a command: startup_posix_test.)
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/pty_terminal_posix.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

using test::eventually;

const std::string F5_KEY = "\x1b[15~";
const std::string F8_KEY = "\x1b[19~";
const std::string FILE_OFFER = "Install from a file on this computer instead? (y = yes, Enter = no): ";
const std::string FILE_QUESTION = "Firmware update - file (Enter to cancel): ";
const std::string CANCELLED = "Update cancelled.  The adapter keeps its current firmware.";
const std::string CANS(5, '\x18');

// One run: a home folder with a package and a text file, the simulator, and
// the program on a terminal.
struct Program {
    test::ScratchFolder home;
    test::SimProcess sim;
    std::unique_ptr<test::PtyTerminal> term;

    Program(const std::vector<std::string>& sim_args, const std::vector<std::string>& args) : sim(sim_args) {
        // A slow adapter keeps a transfer of this size going for seconds.
        test::write_file(home / "pkg.vfw", test::make_package("0.9.8", 100000 - 128));
        test::write_file(home / "text.txt", "10 PRINT \"HELLO\"\r20 GOTO 10\r");
        std::vector<std::string> filled;
        for (const std::string& a : args) {
            if (a == "{port}")
                filled.push_back(sim.path());
            else if (a == "{pkg}" || a == "{text}")
                filled.push_back((home / (a == "{pkg}" ? "pkg.vfw" : "text.txt")).string());
            else
                filled.push_back(a);
        }
        term = std::make_unique<test::PtyTerminal>(test::console_exe(), filled,
                                                   std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                                      {"DISPLAY", ""},
                                                                                      {"WAYLAND_DISPLAY", ""},
                                                                                      {"VELKOR_UPDATE_URL", ""},
                                                                                      {"PENDRAKE_KEYS", ""}});
    }

    bool raw() const { return !(term->modes().c_lflag & ICANON); }
    // The console has started: its worker shows the adapter's greeting and
    // the terminal is in raw mode.
    void console_started() {
        ASSERT_TRUE(term->wait_for("[connected to " + sim.path() + "]", 15)) << term->screen();
        ASSERT_TRUE(term->wait_for("[Velkor Adapter v0.9.6]", 15)) << term->screen();
        ASSERT_TRUE(eventually([&] { return raw(); }, 15));
    }
    // A question is on the screen and the terminal is back in line mode for it.
    void at_question(const std::string& prompt, size_t from) {
        ASSERT_TRUE(term->wait_for(prompt, 20, from)) << term->screen().substr(from);
        ASSERT_TRUE(eventually([&] { return !raw(); }, 10));
    }
    // F5 without a catalog key: the update job offers a file, and this one
    // is named at the terminal.
    void console_f5_transfer() {
        console_started();
        const size_t from = term->mark();
        term->type(F5_KEY);
        at_question(FILE_OFFER, from);
        term->type("y\r");
        at_question(FILE_QUESTION, from);
        term->type((home / "pkg.vfw").string() + "\r");
        ASSERT_TRUE(term->wait_for("Sending...", 20, from)) << term->screen().substr(from);
    }
};

bool same_modes(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

struct SignalCase {
    std::string name;
    int signal;
    std::vector<std::string> args;
    std::vector<std::string> sim_args;
    // Brings the program to the point where the signal comes.
    std::function<void(Program&)> reach;
    bool transfer;  // a firmware transfer is under way then
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EndedFromOutside : public testing::TestWithParam<SignalCase> {};

TEST_P(EndedFromOutside, RestoresTheTerminalCancelsClosesAndEndsByTheSignal) {
    const SignalCase& c = GetParam();
    Program run(c.sim_args, c.args);
    c.reach(run);
    if (testing::Test::HasFatalFailure()) return;

    run.term->signal(c.signal);
    ASSERT_TRUE(run.term->wait_exit(20).has_value()) << "still running after the signal\n" << run.term->screen();
    EXPECT_EQ(run.term->end_signal(), c.signal) << "ended by itself, status " << *run.term->wait_exit(0) << "\n"
                                                << run.term->screen();
    EXPECT_TRUE(same_modes(run.term->modes(), run.term->modes_at_start())) << "the terminal's own modes are back";
    EXPECT_TRUE(run.sim.wait_connected(false, 10)) << "the port is closed";
    if (c.transfer) {
        // The adapter was told to give up, as for Ctrl+C.
        EXPECT_NE(run.sim.wait_received(CANS, 10).find(CANS), Bytes::npos);
        EXPECT_NE(run.term->screen().find(CANCELLED), std::string::npos) << run.term->screen();
    } else {
        // The signal never reached the adapter as Ctrl+C's byte.
        EXPECT_EQ(run.sim.received().find('\x03'), Bytes::npos);
    }
}

const std::vector<std::string> SLOW_ADAPTER = {"--set", "ymodem_g=off", "--set", "ack_delay=0.05"};

// A terminal that stopped reading (suspended, a stalled remote session) while
// the adapter keeps talking: the program's writes wait for ever, and neither
// those nor putting the terminal's modes back may keep a termination signal
// from ending the program.
struct StalledCase {
    std::string name;
    int signal;
    std::vector<std::string> args;
    std::vector<std::string> sim_args;
    bool console;
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledTerminal : public testing::TestWithParam<StalledCase> {};

TEST_P(StalledTerminal, ATerminationSignalStillEndsTheProgram) {
    const StalledCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back from a thread that is inside write()
    // until the call returns, which here it never does: a program built with
    // it never sees the signal at all.
    if (!c.console) GTEST_SKIP() << "ThreadSanitizer holds back signals that land in a write";
#endif
    Program run(c.sim_args, c.args);
    if (c.console) {
        run.console_started();
        if (testing::Test::HasFatalFailure()) return;
        run.term->stop_reading();
    } else {
        // `type` shows what the adapter says until it has been quiet for
        // seconds after the text went out.
        run.term->stop_reading();
        ASSERT_NE(run.sim.wait_received("20 GOTO 10\r", 20).find("20 GOTO 10\r"), Bytes::npos);
    }
    std::string lines;
    for (int i = 0; lines.size() < 16000; ++i) lines += "the adapter's line " + std::to_string(i) + "\r\n";
    for (int i = 0; i < 4; ++i) run.sim.send(lines);
    // The terminal's buffer is full: the program's next write waits. When the
    // main thread itself shows the text, it is seen waiting in that write.
    ASSERT_TRUE(eventually([&] { return run.term->unread() >= 4000; }, 30)) << run.term->unread();
    if (!c.console) {
        ASSERT_TRUE(eventually([&] { return run.term->main_thread_writing(); }, 30));
    }

    run.term->signal(c.signal);
    const std::optional<int> status = run.term->wait_exit(10);
    run.term->resume_reading();
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(run.term->end_signal(), c.signal) << "ended by itself, status " << *status;
    EXPECT_TRUE(same_modes(run.term->modes(), run.term->modes_at_start())) << "the terminal's own modes are back";
}

INSTANTIATE_TEST_SUITE_P(
    Posix, StalledTerminal,
    testing::Values(StalledCase{"console_sigterm", SIGTERM, {"--port", "{port}"}, {}, true},
                    StalledCase{"console_sighup", SIGHUP, {"--port", "{port}"}, {}, true},
                    // The main thread itself is held in showing what the adapter says.
                    StalledCase{"type_sigterm", SIGTERM, {"type", "{text}", "--port", "{port}"}, {}, false}),
    [](const auto& info) { return info.param.name; });

// The terminal stops taking output during a transfer (Ctrl+S) and a
// termination signal comes: the main thread is held in drawing the progress
// line and never gets to its own cancel, yet the adapter must be told to give
// up before the program ends by the signal.
struct StoppedCase {
    std::string name;
    int signal;
    std::vector<std::string> args;
    bool console;
    bool ctrl_s;  // stopped by the key itself, else by the terminal's flow control
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class StoppedOutput : public testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedOutput, ATerminationSignalStillCancelsTheTransfer) {
#if defined(__SANITIZE_THREAD__)
    // As above: the kernel gives the signal to the main thread first, inside
    // its write, where ThreadSanitizer holds it back for ever. (The watch's
    // cancel itself runs under it in ExitPathDeathTest.)
    GTEST_SKIP() << "ThreadSanitizer holds back signals that land in a write";
#endif
    const StoppedCase& c = GetParam();
    Program run({"--set", "ymodem_g=off", "--set", "ack_delay=0.25"}, c.args);
    if (c.console) {
        run.console_f5_transfer();
        if (testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(run.term->wait_for(" 10%", 60)) << run.term->screen();
    if (c.ctrl_s)
        run.term->type("\x13");
    else
        run.term->stop_output();
    ASSERT_TRUE(eventually([&] { return run.term->main_thread_writing(); }, 30)) << "held in its progress line";

    run.term->signal(c.signal);
    const std::optional<int> status = run.term->wait_exit(20);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(run.term->end_signal(), c.signal) << "ended by itself, status " << *status;
    EXPECT_TRUE(same_modes(run.term->modes(), run.term->modes_at_start())) << "the terminal's own modes are back";
    // The adapter was told to give up, and nothing came after that.
    const Bytes got = run.sim.wait_received(CANS, 10);
    EXPECT_TRUE(got.ends_with(CANS)) << got.size() << " bytes, the last " << testing::PrintToString(got.substr(got.size() - std::min<size_t>(got.size(), 8)));
    run.term->resume_output();
}

INSTANTIATE_TEST_SUITE_P(
    Posix, StoppedOutput,
    testing::Values(StoppedCase{"update_ctrl_s_sigterm", SIGTERM, {"update", "{pkg}", "--port", "{port}"}, false, true},
                    StoppedCase{"update_sighup", SIGHUP, {"update", "{pkg}", "--port", "{port}"}, false, false},
                    StoppedCase{"console_f5_sigterm", SIGTERM, {"--port", "{port}"}, true, false}),
    [](const auto& info) { return info.param.name; });

// Ctrl+C or a termination signal after the end of the file has gone out, while
// the adapter is still busy with the last of it: the adapter takes the whole
// package and installs it, whatever is sent after. The program must not say
// that it keeps its firmware.
TEST(EndOfFileOut, ACancelThatComesTooLateSaysTheAdapterMayInstall) {
    for (int sig : {SIGINT, SIGTERM}) {
        Program run({"--set", "ymodem_g=off", "--set", "eot_ack_delay=5"}, {"update", "{pkg}", "--port", "{port}"});
        ASSERT_TRUE(eventually([&] { return run.sim.command("eots") == "1"; }, 60)) << run.term->screen();
        run.term->signal(sig);
        const std::optional<int> status = run.term->wait_exit(20);
        ASSERT_TRUE(status.has_value()) << sig << run.term->screen();
        EXPECT_EQ(*status, sig == SIGINT ? 1 : 128 + sig) << run.term->screen();
        const std::string screen = run.term->screen();
        EXPECT_NE(screen.find("Update cancelled.  The whole package had gone out: the adapter may already have it "
                              "and may install it."),
                  std::string::npos)
            << sig << screen;
        EXPECT_EQ(screen.find("keeps its current firmware"), std::string::npos) << sig << screen;
        // It was told to give up all the same, and installed the package.
        EXPECT_NE(run.sim.wait_received(CANS, 10).find(CANS), Bytes::npos) << sig;
        EXPECT_TRUE(eventually([&] { return run.sim.command("version") == "0.9.8"; }, 30)) << sig;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Posix, EndedFromOutside,
    testing::Values(
        SignalCase{"console_keys_sigterm", SIGTERM, {"--port", "{port}"}, {},
                   [](Program& r) { r.console_started(); }, false},
        SignalCase{"console_keys_sighup", SIGHUP, {"--port", "{port}"}, {},
                   [](Program& r) { r.console_started(); }, false},
        // A job that has borrowed the port, waiting at its question.
        SignalCase{"console_f8_question_sigterm", SIGTERM, {"--port", "{port}"}, {},
                   [](Program& r) {
                       r.console_started();
                       const size_t from = r.term->mark();
                       r.term->type(F8_KEY);
                       r.at_question("Save macros - file name (Enter to cancel): ", from);
                   },
                   false},
        // The update job cancels the transfer and goes back to the console,
        // which must still end.
        SignalCase{"console_f5_transfer_sigterm", SIGTERM, {"--port", "{port}"}, SLOW_ADAPTER,
                   [](Program& r) { r.console_f5_transfer(); }, true},
        SignalCase{"console_f5_transfer_sighup", SIGHUP, {"--port", "{port}"}, SLOW_ADAPTER,
                   [](Program& r) { r.console_f5_transfer(); }, true},
        SignalCase{"update_transfer_sigterm", SIGTERM, {"update", "{pkg}", "--port", "{port}"}, SLOW_ADAPTER,
                   [](Program& r) { ASSERT_TRUE(r.term->wait_for("Sending...", 20)) << r.term->screen(); }, true},
        SignalCase{"update_transfer_sighup", SIGHUP, {"update", "{pkg}", "--port", "{port}"}, SLOW_ADAPTER,
                   [](Program& r) { ASSERT_TRUE(r.term->wait_for("Sending...", 20)) << r.term->screen(); }, true},
        // `type` waiting for the adapter to finish typing.
        SignalCase{"type_sighup", SIGHUP, {"type", "{text}", "--port", "{port}"}, {},
                   [](Program& r) {
                       const Bytes got = r.sim.wait_received("20 GOTO 10\r", 20);
                       ASSERT_NE(got.find("20 GOTO 10\r"), Bytes::npos);
                   },
                   false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkor
