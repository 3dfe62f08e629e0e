// The interactive console end to end: the built Velkor-Console runs on a
// pseudo-terminal as a user's terminal, and the adapter simulator answers on
// a second pseudo-terminal as the adapter.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/console_impl.h"
#include "core/clock.h"
#include "core/interrupt.h"
#include "core/open_port.h"
#include "core/settings.h"
#include "support/console_session_posix.h"
#include "support/endless_fifo_posix.h"
#include "support/eventually.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/program_start_posix.h"
#include "support/pty_terminal_posix.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"
#include "support/stdout_capture_posix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::PtyTerminal;
using test::ScratchFolder;
using test::SimProcess;

const std::string F1_KEY = "\x1bOP";
const std::string F2_KEY = "\x1b[12~";
const std::string F6_KEY = "\x1b[17~";
const std::string F9_KEY = "\x1b[20~";
const std::string F10_KEY = "\x1b[21~";
const std::string END_KEY = "\x1b[4~";

// The console on a terminal, talking to a simulated adapter.
using Session = test::ConsoleSession;

// The terminal's own mode is back: lines, echo, signals, output processing.
void expect_normal_mode(const struct termios& t) {
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ISIG);
    EXPECT_TRUE(t.c_oflag & OPOST);
    EXPECT_TRUE(t.c_iflag & ICRNL);
}

// What the adapter got, without the keep-alive bytes between.
Bytes without_keep_alive(Bytes b) {
    b.erase(std::remove(b.begin(), b.end(), '\xff'), b.end());
    return b;
}

TEST(ConsoleEndToEnd, KeysOutputFunctionKeysAndF10) {
    Session s;
    ASSERT_TRUE(s.started()) << s.term->screen();
    const std::string start = s.term->screen();
    EXPECT_NE(start.find("...\r\r\n--- Velkor Adapter console 1.20 ---\r\n  Copyright"), std::string::npos)
        << "the help at start begins with its first line";

    // The adapter's greeting and text, with its own line ends.
    EXPECT_TRUE(s.term->wait_for_lines("\r\n[Velkor Adapter v0.9.6]\r\n>", 10));
    s.sim.send("bare\nline\r\n");
    EXPECT_TRUE(s.term->wait_for(">bare\nline\r\n", 5));

    // Keys reach the adapter as they are; the adapter echoes them.
    s.sim.clear();
    size_t from = s.term->mark();
    s.term->type("hello");
    EXPECT_NE(s.sim.wait_received("hello", 5).find("hello"), Bytes::npos);
    EXPECT_TRUE(s.term->wait_for("hello", 5, from));
    s.term->type("\x03");        // Ctrl+C is a key here
    s.term->type("\x1bOS");      // so is F4
    EXPECT_NE(without_keep_alive(s.sim.wait_received("\x1bOS", 5)).find("hello\x03\x1bOS"), Bytes::npos);
    EXPECT_TRUE(s.term->running());

    // Idle: the keep-alive byte.
    s.sim.clear();
    EXPECT_NE(s.sim.wait_received("\xff", 5).find('\xff'), Bytes::npos);

    from = s.term->mark();
    s.term->type(F1_KEY);
    EXPECT_TRUE(s.term->wait_for("\r\n--- Velkor Adapter console 1.20 ---\r\n", 5, from));
    EXPECT_TRUE(s.term->wait_for("  (type ? and Enter there for the list).\r\n", 5, from));

    from = s.term->mark();
    s.term->type(F2_KEY);
    EXPECT_TRUE(s.term->wait_for("[F2 counts what arrives over Bluetooth Low Energy: not this connection]\r\n", 5, from));

    from = s.term->mark();
    s.term->type(F9_KEY);
    EXPECT_TRUE(s.term->wait_for("Velkor-Console third-party software notices\r\n", 5, from));
    EXPECT_TRUE(s.term->wait_for("\r\nAlso at https://", 5, from));
    EXPECT_TRUE(s.term->wait_for("/legal/velkor/\r\n", 5, from));
    // Long enough for anything after the address to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string notices = s.term->screen().substr(from);
    EXPECT_EQ(notices.find("\r\r"), std::string::npos);
    EXPECT_TRUE(notices.ends_with("/legal/velkor/\r\n")) << "no blank line after the address";

    // The function keys never reached the adapter.
    const Bytes got = s.sim.received();
    for (const std::string& key : {F1_KEY, F2_KEY, F9_KEY}) EXPECT_EQ(got.find(key), Bytes::npos);

    s.quit();
    expect_normal_mode(s.term->modes());
    EXPECT_TRUE(s.sim.wait_connected(false, 5)) << "the port is closed";
    EXPECT_EQ(nlohmann::json::parse(test::read_file(s.home / ".velkor-console.json"))["port"], s.sim.path());
}

TEST(ConsoleEndToEnd, TwoF1InOneWriteShowTheHelpTwiceAndSendNothing) {
    // As a terminal multiplexer or a remote session hands them over.
    Session s;
    ASSERT_TRUE(s.started()) << s.term->screen();
    ASSERT_TRUE(s.term->wait_for_lines("[Velkor Adapter v0.9.6]\r\n>", 10));
    s.sim.clear();
    const size_t from = s.term->mark();
    s.term->type(F1_KEY + F1_KEY);
    const std::string last_line = "  (type ? and Enter there for the list).\r\n";
    EXPECT_TRUE(eventually([&] { return s.term->count(last_line, from) == 2; }, 5)) << s.term->screen().substr(from);
    EXPECT_EQ(s.term->count("--- Velkor Adapter console 1.20 ---\r\n", from), 2);
    // A key typed after them arrives alone: the two F1 went nowhere.
    s.term->type("z");
    EXPECT_EQ(without_keep_alive(s.sim.wait_received("z", 5)), "z");
    s.quit();
}

// The adapter's output may leave its line unfinished (an echo, a prompt):
// the program's notes, texts and questions still start on a line of their own.
TEST(ConsoleEndToEnd, TheProgramsTextStartsOnANewLineAfterTheAdaptersUnfinishedLine) {
    Session s;
    ASSERT_TRUE(s.started()) << s.term->screen();
    ASSERT_TRUE(s.term->wait_for_lines("[Velkor Adapter v0.9.6]\r\n>", 10));
    struct Case {
        const char* what;
        std::string key;
        std::string text;    // the start of what the program shows
        std::string answer;  // typed at a question
        std::string done;    // the end of what the program shows
    } cases[] = {
        {"a note (F2)", F2_KEY, "[F2 counts what arrives over Bluetooth Low Energy", "", "connection]\r\n"},
        {"the notices (F9)", F9_KEY, "Velkor-Console third-party software notices", "", "/legal/velkor/\r\n"},
        {"a question (F8)", "\x1b[19~", "Save macros - file name (Enter to cancel): ", "\r", "[cancelled]\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(s.term->wait_raw_mode(10));
        const std::string unfinished = std::string("half a line before ") + c.what;
        const size_t from = s.term->mark();
        s.sim.send(unfinished);
        ASSERT_TRUE(s.term->wait_for(unfinished, 5, from));
        s.term->type(c.key);
        ASSERT_TRUE(s.term->wait_for(c.text, 10, from)) << s.term->screen().substr(from);
        const std::string shown = s.term->screen().substr(from);
        const size_t end = shown.find(unfinished) + unfinished.size();
        const std::string between = shown.substr(end, shown.find(c.text, end) - end);
        EXPECT_NE(between.find('\n'), std::string::npos) << testing::PrintToString(shown);
        EXPECT_EQ(between.find_first_not_of("\r\n"), std::string::npos) << testing::PrintToString(shown);
        s.term->type(c.answer);
        ASSERT_TRUE(s.term->wait_for(c.done, 10, from)) << s.term->screen().substr(from);
    }
    s.quit();
}

TEST(ConsoleEndToEnd, TheAdapterVanishesAndComesBack) {
    Session s;
    ASSERT_TRUE(s.started()) << s.term->screen();
    ASSERT_TRUE(s.term->wait_for_lines("[Velkor Adapter v0.9.6]\r\n>", 10));
    s.sim.clear();
    const size_t from = s.term->mark();
    s.sim.command("vanish 5");
    ASSERT_TRUE(s.term->wait_for("\r\n[adapter not responding (", 5, from)) << s.term->screen().substr(from);
    EXPECT_TRUE(s.term->wait_for(" - waiting for it to come back; F10 quits]\r\n", 5, from));

    // Typing meanwhile is dropped, with one note.
    ASSERT_TRUE(s.term->wait_for("[still trying: Can't open " + s.sim.path() + ": ", 5, from));
    s.term->type("lost");
    ASSERT_TRUE(s.term->wait_for("[not connected - typing is not sent until the adapter is back]\r\n", 5, from));
    s.term->type("more");

    ASSERT_TRUE(s.term->wait_for("[connected again]\r\n", 15, from)) << s.term->screen().substr(from);
    const std::string outage = s.term->screen().substr(from);
    EXPECT_EQ(s.term->count("[not connected - typing is not sent", from), 1);
    EXPECT_EQ(s.term->count("[connected again]", from), 1);
    // One note per reason: never the same reason twice in a row.
    std::vector<std::string> reasons;
    for (size_t at = outage.find("[still trying: "); at != std::string::npos;
         at = outage.find("[still trying: ", at + 1)) {
        reasons.push_back(outage.substr(at, outage.find("]\r\n", at) - at));
    }
    ASSERT_FALSE(reasons.empty());
    for (size_t i = 1; i < reasons.size(); ++i) EXPECT_NE(reasons[i], reasons[i - 1]);

    // The greeting of the new link shows; typing goes out again.
    EXPECT_TRUE(s.term->wait_for("[Velkor Adapter v0.9.6]\r\n>", 5, from));
    s.term->type("back");
    const Bytes got = s.sim.wait_received("back", 5);
    EXPECT_NE(got.find("back"), Bytes::npos);
    EXPECT_EQ(got.find("lost"), Bytes::npos);
    EXPECT_EQ(got.find("more"), Bytes::npos);
    s.quit();
}

TEST(ConsoleEndToEnd, F6TypesAFileAndEndStopsIt) {
    // A slow echo paces the worker's passes (about 10 KB a second go out),
    // so the file is still going out when End is pressed, even when End
    // comes half a minute after the first 1500 bytes went.
    Session s({"--echo-speed", "40"});
    ASSERT_TRUE(s.started()) << s.term->screen();
    std::string file;
    for (int i = 0; file.size() < 600000; ++i) file += "10 PRINT \"LINE " + std::to_string(i) + "\"\r";
    test::write_file(s.home / "long program.bas", file);
    s.sim.clear();

    size_t from = s.term->mark();
    s.term->type(F6_KEY);
    ASSERT_TRUE(s.term->wait_for("Type a text file on the Apple II - file (Enter to cancel): ", 10, from));
    ASSERT_TRUE(s.term->wait_line_mode(10));
    s.term->type("\"" + (s.home / "long program.bas").string() + "\"\r");
    ASSERT_TRUE(s.term->wait_for("[typing long program.bas: " + std::to_string(file.size()) +
                                     " characters - End stops it]\r\n",
                                 10, from));
    Bytes got = s.sim.wait_received(file.substr(0, 1500), 30);
    ASSERT_NE(got.find(file.substr(0, 1500)), Bytes::npos);
    EXPECT_EQ(got.rfind("\x1b[1~", 0), 0u) << "the start sequence before the file";
    EXPECT_EQ(s.sim.command("mode"), "typing");

    s.term->type(END_KEY);
    got = s.sim.wait_received(END_KEY, 30);
    const size_t end_at = got.find(END_KEY);
    ASSERT_NE(end_at, Bytes::npos);
    const Bytes typed = without_keep_alive(got.substr(4, end_at - 4));
    EXPECT_EQ(typed, file.substr(0, typed.size())) << "the file's bytes, unchanged, in order";
    EXPECT_LT(typed.size(), file.size() / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(without_keep_alive(s.sim.received().substr(end_at + END_KEY.size())), "")
        << "nothing of the file after End";
    s.quit();
}

// The link goes while F6 types a file: the rest is dropped (it is not typed
// on the link that comes back), and the console says so once, with how much
// of the file went out.
TEST(ConsoleEndToEnd, AFileCutShortByALostLinkIsToldOnce) {
    Session s({"--echo-speed", "40"});
    ASSERT_TRUE(s.started()) << s.term->screen();
    std::string file;
    for (int i = 0; file.size() < 600000; ++i) file += "10 PRINT \"LINE " + std::to_string(i) + "\"\r";
    test::write_file(s.home / "long.bas", file);
    s.sim.clear();

    const size_t from = s.term->mark();
    s.term->type(F6_KEY);
    ASSERT_TRUE(s.term->wait_for("Type a text file on the Apple II - file (Enter to cancel): ", 10, from));
    ASSERT_TRUE(s.term->wait_line_mode(10));
    s.term->type((s.home / "long.bas").string() + "\r");
    ASSERT_NE(s.sim.wait_received(file.substr(0, 1500), 30).find(file.substr(0, 1500)), Bytes::npos);

    s.sim.command("vanish 5");
    const std::string head = "[typing long.bas cut short: ";
    ASSERT_TRUE(s.term->wait_for(head, 10, from)) << s.term->screen().substr(from);
    ASSERT_TRUE(s.term->wait_for("[connected again]\r\n", 30, from)) << s.term->screen().substr(from);
    const size_t back = s.sim.received().size();
    const std::string shown = s.term->screen().substr(from);
    const size_t at = shown.find(head) + head.size();
    const std::string tail = " of " + std::to_string(file.size()) + " characters went out before the link was lost]\r\n";
    ASSERT_NE(shown.find(tail, at), std::string::npos) << shown.substr(at, 120);
    const long went = std::stol(shown.substr(at));
    EXPECT_GE(went, 1500);
    EXPECT_LT(went, static_cast<long>(file.size()));
    EXPECT_LT(shown.find("[adapter not responding"), shown.find(head)) << "told as the loss is";
    EXPECT_EQ(s.term->count("cut short", from), 1);

    // Nothing more of the file goes to the adapter that came back.
    s.term->type("back");
    const Bytes after = s.sim.wait_received("back", 10);
    EXPECT_EQ(after.find("10 PRINT", back), Bytes::npos);
    s.quit();
}

// While F6 types a long BASIC program, a job that talks to the adapter takes
// it out of its typing mode to its command prompt. The job ends the file
// first and says how much of it went out, and no line of the rest reaches the
// adapter's command line (where each would be read as a command), on the same
// link or on the one reopened after an update. A job that sends nothing
// leaves the file to go on.
struct TypingCase {
    std::string name;
    std::string key;
    std::vector<std::pair<std::string, std::string>> answers;  // question, answer ({pkg}, {keys}, {save})
    std::string done;          // the job's last line
    std::string job;           // the name in its line; "" when the file goes on
    std::string last_command;  // what the job sent the adapter last
};

void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

class JobsWhileTyping : public testing::TestWithParam<TypingCase> {};

TEST_P(JobsWhileTyping, EndTheFileFirstOrLeaveItToGoOn) {
    const TypingCase& c = GetParam();
    // The slow echo paces the worker: the file is still going out when the
    // job starts, and long after it ended.
    Session s({"--echo-speed", "40"});
    ASSERT_TRUE(s.started()) << s.term->screen();
    std::string file;
    for (int i = 0; file.size() < 600000; ++i) file += std::to_string(i) + " PRINT \"LINE " + std::to_string(i) + "\"\r";
    test::write_file(s.home / "long.bas", file);
    test::write_file(s.home / "keys.txt", "F1 = hello\n");
    test::write_file(s.home / "pkg.vfw", test::make_package("0.9.8", 40000));
    s.sim.clear();

    size_t from = s.term->mark();
    s.term->type(F6_KEY);
    ASSERT_TRUE(s.answer("Type a text file on the Apple II - file (Enter to cancel): ",
                         (s.home / "long.bas").string() + "\r", from));
    ASSERT_TRUE(s.term->wait_for("[typing long.bas: " + std::to_string(file.size()) +
                                     " characters - End stops it]\r\n", 10, from));
    ASSERT_NE(s.sim.wait_received(file.substr(0, 1500), 30).find(file.substr(0, 1500)), Bytes::npos);

    from = s.term->mark();
    s.term->type(c.key);
    for (const auto& [question, answer] : c.answers) {
        std::string text = answer;
        if (text == "{pkg}") text = (s.home / "pkg.vfw").string() + "\r";
        if (text == "{keys}") text = (s.home / "keys.txt").string() + "\r";
        if (text == "{save}") text = (s.home / "saved.txt").string() + "\r";
        ASSERT_TRUE(s.answer(question, text, from)) << s.term->screen().substr(from);
    }
    ASSERT_TRUE(s.term->wait_for(c.done, 90, from)) << s.term->screen().substr(from);
    const std::string head = "[typing long.bas stopped for ";

    if (c.job.empty()) {
        EXPECT_EQ(s.term->count(head, from), 0) << s.term->screen().substr(from);
        // The file goes on where it was.
        const size_t now = s.sim.received().size();
        EXPECT_TRUE(eventually([&] { return s.sim.received().size() > now + 2000; }, 30));
        EXPECT_EQ(s.sim.command("mode"), "typing");
        s.term->type(END_KEY);
        s.quit();
        return;
    }

    ASSERT_TRUE(s.term->wait_for(head + c.job + ": ", 10, from)) << s.term->screen().substr(from);
    const std::string shown = s.term->screen().substr(from);
    const size_t at = shown.find(head + c.job + ": ") + head.size() + c.job.size() + 2;
    const long went = std::stol(shown.substr(at));
    EXPECT_EQ(shown.find(" of " + std::to_string(file.size()) + " characters went out]\r\n", at),
              at + std::to_string(went).size())
        << shown.substr(at, 120);
    EXPECT_EQ(s.term->count(head, from), 1);
    EXPECT_LT(shown.find(head), shown.find(c.done)) << "said before the job's own end";

    // Give a worker that still had the rest a moment to send it, then a key
    // that surely follows whatever it sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s.term->type("zz");
    const Bytes got = s.sim.wait_received("zz", 10);
    // The line tells what went out: the file's bytes between its start
    // sequence and the job's first byte (Ctrl+], on its way to the prompt).
    const size_t start = got.find("\x1b[1~") + 4;
    const Bytes typed = without_keep_alive(got.substr(start, got.find('\x1d', start) - start));
    EXPECT_EQ(static_cast<long>(typed.size()), went);
    EXPECT_EQ(typed, file.substr(0, typed.size()));
    const size_t last = got.rfind(c.last_command);
    ASSERT_NE(last, Bytes::npos);
    EXPECT_EQ(without_keep_alive(got.substr(last + c.last_command.size())), "zz")
        << "nothing of the file after the job";
    EXPECT_EQ(s.sim.command("mode"), "command");
    s.quit();
}

const std::string FILE_QUESTION = "Install from a file on this computer instead? (y = yes, Enter = no): ";
const std::string PACKAGE_QUESTION = "Firmware update - file (Enter to cancel): ";
const std::string LOAD_QUESTION = "Load macros - file (Enter to cancel): ";
const std::string SAVE_QUESTION = "Save macros - file name (Enter to cancel): ";

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobsWhileTyping,
    testing::Values(
        TypingCase{"F5_installs",
                   "\x1b[15~",
                   {{FILE_QUESTION, "y\r"}, {PACKAGE_QUESTION, "{pkg}"}},
                   "Done: the adapter is running firmware 0.9.8.\r\n",
                   "F5",
                   "s\r"},
        TypingCase{"F5_no_update", "\x1b[15~", {{FILE_QUESTION, "\r"}}, "[no update]\r\n", "F5", "D\r"},
        TypingCase{"F7_loads",
                   "\x1b[18~",
                   {{LOAD_QUESTION, "{keys}"}, {"Delete all the adapter's other macros first? (y/N): ", "\r"}},
                   "Loaded 1 of 1 macro from ",
                   "F7",
                   "M!F1\rhello\x1a"},
        TypingCase{"F8_saves", "\x1b[19~", {{SAVE_QUESTION, "{save}"}}, "Saved 0 macros to ", "F8", "M\r"},
        TypingCase{"F7_cancelled", "\x1b[18~", {{LOAD_QUESTION, "\r"}}, "[cancelled]\r\n", "", ""},
        TypingCase{"F8_cancelled", "\x1b[19~", {{SAVE_QUESTION, "\r"}}, "[cancelled]\r\n", "", ""}),
    [](const auto& info) { return info.param.name; });

// F6 given a named pipe that nobody writes to: Ctrl+C gives the file up and
// the console goes on; a termination signal ends the program as anywhere.
TEST(ConsoleEndToEnd, F6OnAPipeThatNobodyWritesToComesBack) {
    for (bool sigterm : {false, true}) {
        SCOPED_TRACE(sigterm ? "SIGTERM" : "Ctrl+C");
        Session s;
        ASSERT_TRUE(s.started()) << s.term->screen();
        test::QuietFifo fifo(s.home / "pipe");
        const size_t from = s.term->mark();
        s.term->type(F6_KEY);
        ASSERT_TRUE(s.term->wait_for("Type a text file on the Apple II - file (Enter to cancel): ", 10, from));
        ASSERT_TRUE(s.term->wait_line_mode(10));
        s.term->type(fifo.path() + "\r");
        ASSERT_TRUE(eventually([&] { return test::has_open(s.term->pid(), fifo.path()); }, 10));
        if (sigterm) {
            s.term->signal(SIGTERM);
            ASSERT_TRUE(s.term->wait_exit(20).has_value()) << s.term->screen().substr(from);
            EXPECT_EQ(s.term->end_signal(), SIGTERM);
            expect_normal_mode(s.term->modes());
            continue;
        }
        s.term->type("\x03");
        ASSERT_TRUE(s.term->wait_for("Can't read " + fifo.path() + ": stopped by Ctrl+C\r\n", 4, from))
            << s.term->screen().substr(from);
        ASSERT_TRUE(s.term->wait_raw_mode(10));
        s.term->type("hello");
        EXPECT_NE(s.sim.wait_received("hello", 10).find("hello"), Bytes::npos);
        EXPECT_EQ(s.sim.received().find('\x03'), Bytes::npos) << "the Ctrl+C was F6's";
        s.quit();
    }
}

// Keys typed the moment the console shows its first line reach the adapter:
// the keyboard is taken, and what was typed before dropped, before the console
// shows anything. The terminal holds that first line back (its output stopped
// from the start) while the keys are typed, so they surely come after it.
TEST(ConsoleEndToEnd, KeysTypedAsTheConsoleShowsItsFirstLineReachTheAdapter) {
    ScratchFolder home;
    SimProcess sim({}, true);  // over TCP: no "Connecting to" line before the console's
    PtyTerminal term(test::console_exe(), {"--port", sim.path()},
                     {{"HOME", home.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true);
    ASSERT_TRUE(eventually([&] { return term.main_thread_writing(); }, 30)) << "the console's first line waits";
    term.type("PRINT 1\r");
    term.resume_output();
    ASSERT_TRUE(term.wait_for("--- Velkor Adapter console 1.20 ---\r\n", 10)) << term.screen();
    EXPECT_EQ(term.screen().find("--- Velkor Adapter console"), 0u) << "the console's first line is the first";
    EXPECT_NE(sim.wait_received("PRINT 1\r", 10).find("PRINT 1\r"), Bytes::npos) << term.screen();
    term.type(F10_KEY);
    EXPECT_EQ(term.wait_exit(10), std::optional<int>(0));
}

// At a question of a job the terminal is in its own mode: Ctrl+C there
// interrupts and ends the console (an empty line, status 1), with the
// terminal's mode back and nothing sent to the adapter.
TEST(ConsoleEndToEnd, TheTerminalComesBackAfterAnError) {
    struct Case {
        const char* what;
        std::string key;
        std::vector<std::pair<std::string, std::string>> before;  // questions answered first
        std::string question;
    };
    const std::vector<Case> cases = {
        {"F5's first question", "\x1b[15~", {}, "Install from a file on this computer instead? (y = yes, Enter = no): "},
        {"F5's file question",
         "\x1b[15~",
         {{"Install from a file on this computer instead? (y = yes, Enter = no): ", "y\r"}},
         "Firmware update - file (Enter to cancel): "},
        {"F6's file question", F6_KEY, {}, "Type a text file on the Apple II - file (Enter to cancel): "},
        {"F7's (y/N)",
         "\x1b[18~",
         {{"Load macros - file (Enter to cancel): ", "{macros}\r"}},
         "Delete all the adapter's other macros first? (y/N): "},
        {"F8's file question", "\x1b[19~", {}, "Save macros - file name (Enter to cancel): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        ASSERT_TRUE(s.started()) << s.term->screen();
        test::write_file(s.home / "keys.txt", "F1 = hello\n");
        s.sim.clear();
        const size_t from = s.term->mark();
        s.term->type(c.key);
        for (const auto& [question, answer] : c.before) {
            ASSERT_TRUE(s.term->wait_for(question, 20, from)) << s.term->screen().substr(from);
            ASSERT_TRUE(s.term->wait_line_mode(10));
            s.term->type(answer == "{macros}\r" ? (s.home / "keys.txt").string() + "\r" : answer);
        }
        ASSERT_TRUE(s.term->wait_for(c.question, 20, from)) << s.term->screen().substr(from);
        ASSERT_TRUE(s.term->wait_line_mode(10));
        s.term->type("\x03");
        EXPECT_EQ(s.term->wait_exit(10), std::optional<int>(1)) << s.term->screen().substr(from);
        EXPECT_TRUE(s.term->screen().ends_with(c.question + "^C\r\n")) << s.term->screen().substr(from);
        expect_normal_mode(s.term->modes());
        EXPECT_EQ(s.sim.received().find('\x03'), Bytes::npos);
    }
}

// The console with its keyboard on a pseudo-terminal and its standard output
// on a pipe that the test can close, as when the program's output is piped
// into another program that goes away.
class PipedConsole {
public:
    explicit PipedConsole(const std::string& port) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {test::console_exe(), "--port", port};
        std::vector<std::string> env = test::environment_with(
            {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
             {"VELKOR_UPDATE_URL", ""}});
        std::vector<char*> argv = test::exec_pointers(args);
        std::vector<char*> envp = test::exec_pointers(env);
        pid_ = fork();
        if (pid_ == 0) {
            test::reset_signals_for_exec();
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {master_, slave_, out[0], out[1], err[0], err[1]}) ::close(fd);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~PipedConsole() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    // Reads standard output until `text` has come.
    bool wait_output(const std::string& text, double timeout) {
        const double end = mono_now() + timeout;
        while (out_text.find(text) == std::string::npos) {
            const double left = end - mono_now();
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            out_text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void close_output() {
        ::close(out_);
        out_ = -1;
    }
    struct termios modes() const {
        struct termios t {};
        tcgetattr(master_, &t);
        return t;
    }
    bool raw() const { return (modes().c_lflag & ICANON) == 0; }
    std::optional<int> wait_exit(double timeout) {
        const double end = mono_now() + timeout;
        while (!status_) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (mono_now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // Standard error, once the program has ended.
    std::string errors() {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        return text;
    }

    ScratchFolder home;
    std::string out_text;

private:
    int master_ = -1, slave_ = -1, out_ = -1, err_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(ConsoleEndToEnd, AStandardOutputThatGoesEndsTheProgramWithTheTerminalAndPortRestored) {
    // What the worker next has to print: the adapter's own text, or the
    // notes about a link that went and came back.
    const std::vector<std::string> events = {"the adapter prints", "the link goes"};
    for (const auto& event : events) {
        SCOPED_TRACE(event);
        SimProcess sim;
        PipedConsole con(sim.path());
        ASSERT_TRUE(con.wait_output("[connected to " + sim.path() + "]", 15)) << con.out_text;
        ASSERT_TRUE(eventually([&] { return con.raw(); }, 10));
        ASSERT_TRUE(sim.wait_connected(true, 10));
        ASSERT_TRUE(con.wait_output("[Velkor Adapter v0.9.6]", 10)) << con.out_text;
        con.close_output();
        if (event == "the adapter prints")
            sim.send("]PRINT 1\r\n");
        else
            sim.command("vanish 2");
        EXPECT_EQ(con.wait_exit(20), std::optional<int>(1));
        expect_normal_mode(con.modes());
        EXPECT_TRUE(sim.wait_connected(false, 10)) << "the port is closed";
        const std::string errors = con.errors();
        EXPECT_NE(errors.find("Velkor-Console stopped on an unexpected error:\n  "), std::string::npos) << errors;
        EXPECT_NE(errors.find("writing to standard output"), std::string::npos) << errors;
    }
}

TEST(ConsoleEndToEnd, F8SavesAndF7LoadsMacros) {
    Session s({"--set", "macro:F1=hello", "--set", "macro:F2=world"});
    ASSERT_TRUE(s.started()) << s.term->screen();
    const std::string saved = (s.home / "saved.txt").string();

    size_t from = s.term->mark();
    s.term->type("\x1b[19~");  // F8
    ASSERT_TRUE(s.term->wait_for("Save macros - file name (Enter to cancel): ", 5, from));
    ASSERT_TRUE(s.term->wait_line_mode(10));
    s.term->type(saved + "\r");
    ASSERT_TRUE(s.term->wait_for("Saved 2", 30, from)) << s.term->screen().substr(from);
    const std::string text = test::read_file(saved);
    EXPECT_NE(text.find("F1 = hello"), std::string::npos) << text;
    EXPECT_NE(text.find("F2 = world"), std::string::npos) << text;
    EXPECT_EQ(nlohmann::json::parse(test::read_file(s.home / ".velkor-console.json"))["macro_dir"],
              s.home.path().string());

    const std::string load = (s.home / "load.txt").string();
    test::write_file(load, "F3 = new one\n");
    from = s.term->mark();
    s.term->type("\x1b[18~");  // F7
    ASSERT_TRUE(s.term->wait_for("Load macros - file (Enter to cancel): ", 5, from));
    ASSERT_TRUE(s.term->wait_line_mode(10));
    s.term->type(load + "\r");
    ASSERT_TRUE(s.term->wait_for("Delete all the adapter's other macros first? (y/N): ", 5, from));
    ASSERT_TRUE(s.term->wait_line_mode(10));
    s.term->type(" Yes \r");
    ASSERT_TRUE(s.term->wait_for("Loaded ", 30, from)) << s.term->screen().substr(from);
    EXPECT_EQ(s.sim.command("get macro:F3"), "new one");
    EXPECT_EQ(s.sim.command("get macro:F1"), "");

    // The worker has the port again.
    s.sim.clear();
    s.term->type("after");
    EXPECT_NE(s.sim.wait_received("after", 5).find("after"), Bytes::npos);
    EXPECT_EQ(s.term->count("[adapter not responding"), 0);
    s.quit();
}

// A settings file that is not settings is kept beside before it is
// overwritten, and the user told once a run: before the console in a plain
// line (the terminal adds its CR), in the console in a line that reads
// correctly in raw mode.
TEST(ConsoleEndToEnd, ASettingsFileThatCannotBeReadIsKeptBesideAndToldOnceARun) {
    auto told = [](const ScratchFolder& home) {
        const std::string file = (home / ".velkor-console.json").string();
        return "Your settings file " + file + " could not be read; it was kept as " + file + ".broken\r\n";
    };
    auto save_macros = [](Session& s, const std::string& name) {
        const size_t from = s.term->mark();
        s.term->type("\x1b[19~");  // F8
        EXPECT_TRUE(s.term->wait_for("Save macros - file name (Enter to cancel): ", 5, from));
        EXPECT_TRUE(s.term->wait_line_mode(10));
        s.term->type((s.home / name).string() + "\r");
        EXPECT_TRUE(s.term->wait_for("Saved 0", 30, from)) << s.term->screen().substr(from);
        return from;
    };
    const std::string broken = "{\n  \"port\": \"/dev/ttyACM0\",\n  \"macro_dir\": \"/home/a\",\n}";
    const std::string kept = ".velkor-console.json.broken";
    {
        // Broken at start: the save after the connection opened keeps it.
        Session s({}, [&](const ScratchFolder& home) { test::write_file(home / ".velkor-console.json", broken); });
        ASSERT_TRUE(s.started()) << s.term->screen();
        EXPECT_EQ(s.term->count(told(s.home)), 1) << s.term->screen();
        EXPECT_EQ(test::read_file(s.home / kept), broken);
        // Broken again in the same run: the newer copy is kept, without a second word.
        test::write_file(s.home / ".velkor-console.json", "{");
        save_macros(s, "first.txt");
        EXPECT_EQ(test::read_file(s.home / kept), "{");
        EXPECT_EQ(s.term->count("could not be read"), 1) << s.term->screen();
        s.quit();
    }
    {
        // Broken while the console runs: told from a job.
        Session s;
        ASSERT_TRUE(s.started()) << s.term->screen();
        test::write_file(s.home / ".velkor-console.json", broken);
        const size_t from = save_macros(s, "second.txt");
        EXPECT_TRUE(s.term->wait_for(told(s.home), 5, from)) << s.term->screen().substr(from);
        EXPECT_EQ(test::read_file(s.home / kept), broken);
        EXPECT_EQ(nlohmann::json::parse(test::read_file(s.home / ".velkor-console.json"))["macro_dir"],
                  s.home.path().string());
        s.quit();
    }
}

// F3 needs connections that the system lists; the simulator's terminals are
// not among them, so this runs the console itself over two simulated
// adapters, with its list of choices naming them.
TEST(ConsoleOnRealPorts, F3SwitchesToAnotherAdapterAndBack) {
    install_interrupt_handler();
    ScratchFolder home;
    set_config_path(home / "settings.json");
    SimProcess a({"--greeting", "\\r\\n[adapter A]\\r\\n"});
    SimProcess b({"--greeting", "\\r\\n[adapter B]\\r\\n"});
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Keyboard kbd(slave);
    kbd.enter();
    auto answer = [&](const std::string& text) {
        return std::thread([&, text] {
            struct termios t {};
            for (int i = 0; i < 2000; ++i) {
                tcgetattr(slave, &t);
                if (t.c_lflag & ICANON) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            [[maybe_unused]] auto n = ::write(master, text.data(), text.size());
        });
    };
    {
        test::StdoutCapture out;
        auto c = std::make_shared<Console>(a.path());
        c->choices = [&] {
            return std::vector<ConnectionChoice>{{2, a.path(), "adapter A"}, {2, b.path(), "adapter B"}};
        };
        c->start(open_port(a.path(), 10, true));
        ASSERT_TRUE(out.wait_for("[adapter A]\r\n", 5));
        ASSERT_TRUE(a.wait_connected(true, 5));

        std::thread typist = answer("2\n");
        c->handle_key(F3, kbd);
        typist.join();
        EXPECT_TRUE(out.wait_for("Connecting to " + b.path() + "...\r\n[connected to " + b.path() +
                                     " - remembered for next time]\r\n",
                                 5));
        EXPECT_TRUE(out.wait_for("[adapter B]\r\n", 5));
        EXPECT_TRUE(a.wait_connected(false, 5)) << "the old port is closed";
        c->send("to B");
        EXPECT_NE(b.wait_received("to B", 5).find("to B"), Bytes::npos);
        EXPECT_EQ(setting_text(load_config(), "port"), b.path());

        typist = answer("1\n");
        c->handle_key(F3, kbd);
        typist.join();
        EXPECT_TRUE(out.wait_for("[connected to " + a.path() + " - remembered for next time]\r\n", 5));
        EXPECT_TRUE(b.wait_connected(false, 5));
        c->send("to A");
        EXPECT_NE(a.wait_received("to A", 5).find("to A"), Bytes::npos);
        EXPECT_EQ(b.received().find("to A"), Bytes::npos);
        EXPECT_EQ(setting_text(load_config(), "port"), a.path());
        EXPECT_EQ(out.count("[adapter not responding"), 0);
        EXPECT_TRUE(c->shutdown(false));
    }
    kbd.leave();
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace velkor
