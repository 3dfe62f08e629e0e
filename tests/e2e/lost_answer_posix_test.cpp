// A link lost while the program waits for the adapter's answer (the Apple II
// switched off as the command came) is told as a lost link, in the one-shot
// commands and in the console's jobs alike, never as firmware too old for the
// command or as a refusal; an adapter that answers whole without the awaited
// end (real old firmware) keeps its own messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "support/console_session_posix.h"
#include "support/eventually.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// "{why}" stands for the link's reason, which the system words (the device
// disconnected, a read or a write that failed).
const std::string LOST_LINE = "Velkor-Console stopped on an unexpected error:\n  PortError: {why}\n";
const std::string MAY_INSTALL =
    "Connection lost during the update ({why}).\n"
    "The whole package had gone out: the adapter may already have it and may install it.";
const std::string KEEPS =
    "Connection lost during the update ({why}).  The adapter keeps its current\n"
    "firmware unless it said it was installing.";
const std::string NOT_LISTED = "The adapter did not list its macros: firmware 0.8.0 or later is needed.";
const std::string NOT_DELETED = "The adapter did not delete its macros: firmware 0.9.3 or later is needed.";
const std::string NOT_STARTED =
    "The adapter did not start the update.  This app (1.20) sends commands\nending with Enter, as firmware 0.9.3 on "
    "expects: install the firmware\nonce with BOOTSEL (or use app 1.7) on an adapter with older firmware.";
const std::string NOT_ACCEPTED = "The adapter did not accept the firmware (see above).";
// What no lost link may be told as.
const std::vector<std::string> FIRMWARE_WORDS = {"firmware 0.8.0", "firmware 0.9.3", "did not start the update",
                                                 "did not accept the firmware"};

// Where `said` shows in `text` at or after `from`, its "{why}" standing for
// any one-line text: [start, end), or nothing.
std::optional<std::pair<size_t, size_t>> find_said(const std::string& text, const std::string& said, size_t from = 0) {
    const size_t why = said.find("{why}");
    if (why == std::string::npos) {
        const size_t at = text.find(said, from);
        if (at == std::string::npos) return std::nullopt;
        return std::make_pair(at, at + said.size());
    }
    const std::string head = said.substr(0, why);
    const std::string tail = said.substr(why + 5);
    for (size_t at = text.find(head, from); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t reason = at + head.size();
        const size_t end = text.find(tail, reason);
        if (end != std::string::npos && end > reason && text.find('\n', reason) >= end)
            return std::make_pair(at, end + tail.size());
    }
    return std::nullopt;
}

std::string with_crlf(std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    return text;
}

struct LostCase {
    std::string name;
    std::vector<std::string> sim_args;
    // A one-shot command's arguments ({save}, {keys} and {pkg} stand for
    // the files), or, when `key` is set, the console's key and its answers.
    std::vector<std::string> args;
    std::string key;
    std::vector<std::pair<std::string, std::string>> answers;
    // What is said; for a one-shot command, its last line on standard output
    // ("" when the error path reports the lost link on standard error).
    std::string said;
    bool lost;  // the link went: the words of old firmware never show
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

std::string file_for(const test::ScratchFolder& home, const std::string& arg) {
    if (arg == "{save}") return (home / "saved.txt").string();
    if (arg == "{keys}") return (home / "keys.txt").string();
    if (arg == "{pkg}") return (home / "pkg.vfw").string();
    return arg;
}

void write_files(const test::ScratchFolder& home) {
    test::write_file(home / "keys.txt", "F1 = hello\n");
    test::write_file(home / "pkg.vfw", test::make_package("0.9.8", 40000));
}

void one_shot(const LostCase& c) {
    test::ScratchFolder home;
    write_files(home);
    test::SimProcess sim(c.sim_args);
    test::RunOptions o;
    for (const auto& a : c.args) o.args.push_back(file_for(home, a));
    o.args.insert(o.args.end(), {"--port", sim.path()});
    o.env["HOME"] = home.path().string();
    o.env["VELKOR_UPDATE_URL"] = std::nullopt;
    o.cwd = home.path().string();
    o.timeout = 90;
    const test::RunResult r = test::run_program(test::console_exe(), o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto where = c.said.empty() ? find_said(r.err, LOST_LINE) : find_said(r.out, c.said + "\n");
    ASSERT_TRUE(where) << r.out << r.err;
    EXPECT_EQ(where->second, (c.said.empty() ? r.err : r.out).size()) << "the last words" << r.out << r.err;
    if (c.lost) {
        for (const auto& words : FIRMWARE_WORDS) EXPECT_EQ(r.out.find(words), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(home / "saved.txt")) << "nothing written from an answer that did not come";
}

// The job says its line; after a lost link the worker reconnects as usual.
void in_the_console(const LostCase& c) {
    test::ConsoleSession s(c.sim_args);
    ASSERT_TRUE(s.started()) << s.term->screen();
    write_files(s.home);
    const size_t from = s.term->mark();
    s.term->type(c.key);
    for (const auto& [question, answer] : c.answers)
        ASSERT_TRUE(s.answer(question, file_for(s.home, answer) + "\r", from)) << s.term->screen().substr(from);
    const std::string said = with_crlf(c.said) + "\r\n";
    ASSERT_TRUE(eventually([&] { return find_said(s.term->screen(), said, from).has_value(); }, 90))
        << s.term->screen().substr(from);
    if (c.lost) {
        const std::string shown = s.term->screen().substr(from);
        for (const auto& words : FIRMWARE_WORDS) EXPECT_EQ(shown.find(words), std::string::npos) << shown;
        EXPECT_TRUE(s.term->wait_for("[connected again]\r\n", 30, from)) << s.term->screen().substr(from);
    }
    EXPECT_FALSE(fs::exists(s.home / "saved.txt")) << "nothing written from an answer that did not come";
    s.quit();
}

class LostWhileWaiting : public testing::TestWithParam<LostCase> {};

TEST_P(LostWhileWaiting, IsToldAsALostLink) {
    if (GetParam().key.empty())
        one_shot(GetParam());
    else
        in_the_console(GetParam());
}

const std::string F5_KEY = "\x1b[15~";
const std::string F7_KEY = "\x1b[18~";
const std::string F8_KEY = "\x1b[19~";
const std::vector<std::pair<std::string, std::string>> F5_FILE = {
    {"Install from a file on this computer instead? (y = yes, Enter = no): ", "y"},
    {"Firmware update - file (Enter to cancel): ", "{pkg}"}};
const std::vector<std::pair<std::string, std::string>> F7_CLEAR = {
    {"Load macros - file (Enter to cancel): ", "{keys}"}, {"Delete all the adapter's other macros first? (y/N): ", "y"}};
const std::vector<std::pair<std::string, std::string>> F8_SAVE = {
    {"Save macros - file name (Enter to cancel): ", "{save}"}};

// The adapter goes away as the command comes, and is back 2 s later.
std::vector<std::string> gone_at(const std::string& command) {
    return {"--set", "vanish_at_command=" + command, "--set", "vanish_for=2"};
}
std::vector<std::string> gone(const std::string& setting) { return {"--set", setting, "--set", "vanish_for=2"}; }
std::vector<std::string> one_block_at_a_time(std::vector<std::string> args) {
    args.insert(args.end(), {"--set", "ymodem_g=off"});
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LostWhileWaiting,
    testing::Values(
        // The macro listing.
        LostCase{"macros_save", gone_at("M"), {"macros-save", "{save}"}, "", {}, "", true},
        LostCase{"macros_save_old_firmware", {"--set", "macros_no_listing=1"}, {"macros-save", "{save}"}, "", {},
                 NOT_LISTED, false},
        LostCase{"F8", gone_at("M"), {}, F8_KEY, F8_SAVE, "[connection lost ({why})]", true},
        LostCase{"F8_old_firmware", {"--set", "macros_no_listing=1"}, {}, F8_KEY, F8_SAVE, NOT_LISTED, false},
        // "deleted]" of the delete-all.
        LostCase{"macros_load_clear", gone_at("M -* now"), {"macros-load", "--clear", "{keys}"}, "", {}, "", true},
        LostCase{"macros_load_clear_old_firmware", {"--set", "macros_old_firmware=1"},
                 {"macros-load", "--clear", "{keys}"}, "", {}, NOT_DELETED, false},
        LostCase{"F7", gone_at("M -* now"), {}, F7_KEY, F7_CLEAR, "[connection lost ({why})]", true},
        LostCase{"F7_old_firmware", {"--set", "macros_old_firmware=1"}, {}, F7_KEY, F7_CLEAR, NOT_DELETED, false},
        // The update's ready line.
        LostCase{"update", gone_at("U"), {"update", "{pkg}"}, "", {}, "", true},
        LostCase{"update_old_firmware", {"--set", "no_ready=on"}, {"update", "{pkg}"}, "", {}, NOT_STARTED, false},
        LostCase{"F5", gone_at("U"), {}, F5_KEY, F5_FILE, KEEPS + "\n[waiting for the adapter; F10 quits]", true},
        LostCase{"F5_old_firmware", {"--set", "no_ready=on"}, {}, F5_KEY, F5_FILE, NOT_STARTED, false},
        // The installation's report, after the whole package and its end went out.
        LostCase{"update_report", gone("vanish_before_report=on"), {"update", "{pkg}"}, "", {}, MAY_INSTALL, true},
        LostCase{"update_report_refused", {"--set", "no_install_phrase=on"}, {"update", "{pkg}"}, "", {},
                 NOT_ACCEPTED, false},
        LostCase{"F5_report", gone("vanish_before_report=on"), {}, F5_KEY, F5_FILE,
                 MAY_INSTALL + "\n[waiting for the adapter; F10 quits]", true},
        LostCase{"F5_report_refused", {"--set", "no_install_phrase=on"}, {}, F5_KEY, F5_FILE, NOT_ACCEPTED, false},
        // The answer to the end of the file: the adapter took it and went.
        LostCase{"update_end_of_file", gone("vanish_at_eot=on"), {"update", "{pkg}"}, "", {}, MAY_INSTALL, true},
        LostCase{"F5_end_of_file", gone("vanish_at_eot=on"), {}, F5_KEY, F5_FILE,
                 MAY_INSTALL + "\n[waiting for the adapter; F10 quits]", true},
        // Gone before the end of the file went out: it keeps its firmware.
        // (One block at a time: a stream may be written whole, end and all,
        // before the loss shows.)
        LostCase{"F5_before_the_end", one_block_at_a_time(gone("vanish_at_block=4")), {}, F5_KEY, F5_FILE,
                 KEEPS + "\n[waiting for the adapter; F10 quits]", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkor
