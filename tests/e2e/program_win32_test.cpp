// The built Velkor-Console.exe, run as a Windows user runs it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/paths.h"
#include "support/run_program_win32.h"
#include "support/scratch_folder.h"
#include "support/serial_pair_win32.h"

namespace velkor {
namespace {

using test::read_file;
using test::RunOptions;
using test::RunResult;

const std::string USAGE =
    "usage: Velkor-Console.exe [-h] [--clear] [--port PORT] [--choose] [--update-url UPDATE_URL] [--notices] "
    "[--verbose] [{console,update,type,ports,macros-save,macros-load}] [file]\n";
const std::string PROMPT = "\nPress Enter to close this window.";

// The C runtime writes text: each LF becomes CR LF on the way out. Undone
// here, so that what the program wrote is seen (the opener's lines end with
// CR LF of their own, as everywhere).
std::string lf(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

// A run with its own home folder, so that the settings file is the test's.
struct Home {
    test::ScratchFolder dir;
    RunOptions options(std::vector<std::string> args) const {
        RunOptions o;
        o.args = std::move(args);
        o.env["USERPROFILE"] = dir.path().string();
        o.env["VELKOR_UPDATE_URL"] = std::nullopt;
        o.env["VELKOR_LAUNCHER"] = std::nullopt;
        o.cwd = dir.path().string();
        o.timeout = 60;
        return o;
    }
    RunResult run(std::vector<std::string> args, unsigned long flags = 0, std::optional<std::string> input = {}) const {
        RunOptions o = options(std::move(args));
        o.input = std::move(input);
        RunResult r = test::run_program_with_flags(test::console_exe(), o, flags);
        r.out = lf(r.out);
        r.err = lf(r.err);
        return r;
    }
    std::string settings() const { return read_file(dir / ".velkor-console.json"); }
};

TEST(WindowsProgram, HelpNoticesAndUsageErrorsWithTheirStatuses) {
    Home home;
    RunResult help = home.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.substr(0, USAGE.size()), USAGE) << help.out;

    RunResult notices = home.run({"--notices", "type"});
    EXPECT_EQ(notices.status, 0);
    EXPECT_EQ(notices.out.rfind("Velkor-Console third-party software notices\n", 0), 0u) << notices.out;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"flash"}, "argument command: invalid choice: 'flash'"},
        {{"type"}, "type needs a file"},
    };
    for (const auto& c : cases) {
        RunResult r = home.run(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err.rfind(USAGE, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Velkor-Console.exe: error: " + c.message), std::string::npos) << r.err;
    }
    // None of them reads or writes the settings.
    EXPECT_EQ(home.settings(), "");
}

TEST(WindowsProgram, AWindowOfItsOwnWaitsForEnterAfterAFailureOnly) {
    Home home;
    // Alone in a new console window, as after a double-click.
    RunResult failed = home.run({"--bogus"}, CREATE_NEW_CONSOLE, "\n");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, PROMPT);
    EXPECT_NE(failed.err.find("error: unrecognized arguments: --bogus"), std::string::npos) << failed.err;

    // The end of input ends the wait as Enter does.
    RunResult ended = home.run({"--bogus"}, CREATE_NEW_CONSOLE);
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.out, PROMPT);

    RunResult help = home.run({"--help"}, CREATE_NEW_CONSOLE, "\n");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("Press Enter"), std::string::npos);

    // Without a window of its own (started from a prompt, or with none) it ends at once.
    RunResult shared = home.run({"--bogus"}, 0, "\n");
    EXPECT_EQ(shared.status, 2);
    EXPECT_EQ(shared.out, "");
}

TEST(WindowsProgram, AMissingPortIsAUserErrorWithTheSystemsReason) {
    Home home;
    // COM1 exists under wine; a high number does not. Opening tries for 10 s.
    RunResult r = home.run({"--port", "COM42", "type", "notes.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Connecting to COM42...\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nCan't open COM42: could not open port COM42: "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(home.settings(), "");
}

// A name that begins with "/" and a drive letter with forward slashes are
// files, never Windows-style options. The files lie in a folder of Z:, the
// drive that wine maps to the Unix root, and the program runs there: so
// "/tmp/..." names the same file whether it is read as the root of the
// current drive (as Windows does) or as a Unix path (as wine does first).
TEST(WindowsProgram, NamesBeginningWithASlashOrADriveAreFiles) {
    std::error_code ec;
    if (!std::filesystem::is_directory(L"Z:\\tmp", ec)) GTEST_SKIP() << "no Z:\\tmp (not under wine)";
    Home home;
    test::ScratchFolder here(L"Z:\\tmp");
    test::write_file(here / "fw.vfw", "not a package");
    test::write_file(here / "macros.txt", "A = fine\nnot a macro line\n");
    std::filesystem::create_directory(here / "folder");
    const std::string rest = here.path().relative_path().generic_string() + "/";
    ASSERT_EQ(rest.rfind("tmp/", 0), 0u) << rest;

    auto run = [&](std::vector<std::string> args) {
        RunOptions o = home.options(std::move(args));
        o.cwd = here.path().string();
        RunResult r = test::run_program_with_flags(test::console_exe(), o, 0);
        r.out = lf(r.out);
        r.err = lf(r.err);
        return r;
    };
    for (const std::string& base : {"/" + rest, "Z:/" + rest}) {
        // Both files are read and judged before any connection is opened.
        RunResult update = run({"--port", "loop://", "update", base + "fw.vfw"});
        EXPECT_EQ(update.status, 1) << base;
        EXPECT_EQ(update.out, "fw.vfw is not a Velkor Adapter firmware package (.vfw).\n") << base;
        EXPECT_EQ(update.err, "") << base;

        RunResult load = run({"--port", "loop://", "macros-load", base + "macros.txt"});
        EXPECT_EQ(load.status, 1) << base;
        EXPECT_EQ(load.out, base + "macros.txt: line 2 not understood (expected  KEY = text,  plain ASCII)\n")
            << base;
        EXPECT_EQ(load.err, "") << base;

        // `type` meets its file once connected: the folder is found as a folder,
        // a missing name as missing.
        RunResult folder = run({"--port", "loop://", "type", base + "folder"});
        EXPECT_EQ(folder.status, 1) << base;
        EXPECT_EQ(folder.out, "Can't read " + base + "folder: Is a directory\n") << base;
        EXPECT_EQ(folder.err, "") << base;

        RunResult missing = run({"--port", "loop://", "type", base + "missing.txt"});
        EXPECT_EQ(missing.status, 1) << base;
        EXPECT_EQ(missing.out, "Can't read " + base + "missing.txt: No such file or directory\n") << base;
    }
}

class WindowsProgramOnAPort : public test::SerialPair {};

TEST_F(WindowsProgramOnAPort, OpensThePortGivenWithPortAndRemembersIt) {
    Home home;
    test::write_file(home.dir / "notes.txt", "HELLO\n");
    RunResult r = home.run({"--port", a_name(), "type", "notes.txt"});
    EXPECT_EQ(r.out.rfind("Connecting to " + a_name() + "...\r\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Can't open"), std::string::npos) << r.out;
    // Remembered once the port opened, before the command ran.
    EXPECT_EQ(home.settings(), "{\n  \"port\": \"" + a_name() + "\"\n}");
}

}  // namespace
}  // namespace velkor
