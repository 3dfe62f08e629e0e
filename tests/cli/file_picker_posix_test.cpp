// The pickers' dialogs, run as child programs: stand-in osascript and
// zenity scripts on PATH play the system's tools.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/file_picker_impl.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Checks which dialog a picker tries on each platform, with what arguments, and how it reads the
// tool's exit status and output. A test writes shell scripts with tool(), calls a picker, then
// looks at three things: the returned path, the arguments args_of() reads back, and the prompts
// that ask() gathers in asked_. The tests lean on the order of fallbacks: osascript on macOS, then
// zenity, then a typed path. A cancelled dialog ends that chain, while a missing or failing tool
// moves it on. The last test drives run_child directly.
class Pickers : public ::testing::Test {
protected:
    void SetUp() override {
        install_interrupt_handler();
        fs::create_directories(dir_ / "bin");
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        // Only the stand-ins: a real dialog must never open here.
        setenv("PATH", (dir_ / "bin").c_str(), 1);
        // Variables that were not set are left out of saved_env_, so TearDown can tell "unset"
        // from "set to empty".
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            if (const char* v = std::getenv(name)) saved_env_.emplace_back(name, v);
            unsetenv(name);
        }
        // The desktop dialog is skipped when no display is named, so one is named here; the test
        // of the typed path unsets it again.
        setenv("DISPLAY", ":7", 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        // Clears the value SetUp put in. The loop after it brings DISPLAY back if it was set
        // before the test.
        unsetenv("DISPLAY");
        for (const auto& [k, v] : saved_env_) setenv(k.c_str(), v.c_str(), 1);
    }

    // A stand-in tool: records its arguments, one per line, then runs `body`.
    void tool(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / "bin" / name;
        // The stream is a temporary, closed at the end of this statement. A script still open for
        // writing could fail to execute with "text file busy". The redirection sits on the whole
        // loop, so each run overwrites the record, and a run without arguments still leaves an
        // empty file.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / (name + ".args")).string()
                            << "'\n"
                            << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // Gives nullopt if the tool has not run in this test, an empty list if it ran without
    // arguments, and otherwise the arguments of its latest run. An argument holding a newline
    // would come back as several entries.
    std::optional<std::vector<std::string>> args_of(const std::string& name) {
        std::ifstream in(dir_ / (name + ".args"));
        if (!in) return std::nullopt;
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The returned reader captures this, so it must not outlive the fixture. It gives the same
    // answer to every question.
    LineReader ask(const std::string& answer) {
        return [this, answer](const std::string& q) {
            asked_.push_back(q);
            return answer;
        };
    }

    test::ScratchFolder scratch_;
    // Initialised from scratch_, so it must stay declared after it.
    fs::path dir_ = scratch_.path();
    std::string old_path_;
    std::vector<std::pair<std::string, std::string>> saved_env_;
    std::vector<std::string> asked_;
    const std::vector<PatternPair> firmware_{{"Firmware update package", "*.vfw"}};
    // Each pair is a label and a blank-separated list of globs.
    const std::vector<PatternPair> text_{{"Text", "*.txt *.bas *.s *.asm"}, {"All files", "*"}};
};

TEST_F(Pickers, MacosDialogGivesThePathWithItsSixArguments) {
    // The blanks around the path must be trimmed and the one inside the name kept.
    tool("osascript", "echo '  /Users/me/Downloads/fw 1.vfw  '; exit 0");
    tool("zenity", "echo /never; exit 0");
    auto path = _pick_file_on(Platform::MacOS, ask("typed"), "Firmware update", firmware_, std::nullopt, true);
    EXPECT_EQ(path, "/Users/me/Downloads/fw 1.vfw");
    EXPECT_EQ(args_of("osascript"),
              (std::vector<std::string>{"-e", "activate", "-e",
                                        "set f to choose file with prompt \"Firmware update\" of type {\"vfw\"}", "-e",
                                        "POSIX path of f"}));
    EXPECT_FALSE(args_of("zenity"));
    EXPECT_TRUE(asked_.empty());
}

// The exit status is 1 here, as it is for the authorization error in the fall-through test. The
// error text is what differs, so that text has to decide between stopping and trying the next
// dialog.
TEST_F(Pickers, MacosCancelEndsTheSearch) {
    tool("osascript", "echo '0:94: execution error: User canceled. (-128)' >&2; exit 1");
    tool("zenity", "echo /never; exit 0");
    EXPECT_EQ(_pick_file_on(Platform::MacOS, ask("/typed"), "Load macros", text_, std::nullopt, false), std::nullopt);
    EXPECT_EQ(_pick_save_file_on(Platform::MacOS, ask("/typed"), "Save macros", "apple2_macros.txt", std::nullopt),
              std::nullopt);
    EXPECT_FALSE(args_of("zenity"));
    EXPECT_TRUE(asked_.empty());
}

// Exit 0 with no output counts as an answer of "nothing chosen", so neither zenity nor the typed
// prompt may follow.
TEST_F(Pickers, MacosEmptySuccessIsNothing) {
    tool("osascript", "exit 0");
    tool("zenity", "echo /never; exit 0");
    EXPECT_EQ(_pick_file_on(Platform::MacOS, ask("/typed"), "Load macros", text_, std::nullopt, false), std::nullopt);
    EXPECT_FALSE(args_of("zenity"));
}

TEST_F(Pickers, MacosFailureOrMissingToolFallsThroughToTheDesktopDialog) {
    tool("zenity", "echo '/home/u/from zenity.txt'; exit 0");
    // Missing.
    EXPECT_EQ(_pick_file_on(Platform::MacOS, ask("/typed"), "Load macros", text_, std::nullopt, false),
              "/home/u/from zenity.txt");
    // Failing with another error.
    tool("osascript", "echo 'execution error: Not authorized (-1743)' >&2; exit 1");
    EXPECT_EQ(_pick_save_file_on(Platform::MacOS, ask("/typed"), "Save macros", "apple2_macros.txt", std::nullopt),
              "/home/u/from zenity.txt");
    // Shows that osascript was really tried, and that the path came from zenity after its failure.
    EXPECT_TRUE(args_of("osascript"));
    EXPECT_TRUE(asked_.empty());
}

TEST_F(Pickers, MacosSaveDialogCommand) {
    tool("osascript", "echo /Users/me/m.txt");
    // A folder that exists is needed here, because the location clause is left out for a missing
    // one.
    const std::string start = dir_.string();
    EXPECT_EQ(_pick_save_file_on(Platform::MacOS, ask(""), "Save macros", "apple2_macros.txt", start), "/Users/me/m.txt");
    auto args = args_of("osascript");
    ASSERT_TRUE(args);
    // Stops the test before the index below could run past the end. Entry 3 is the script line
    // after the second -e.
    ASSERT_EQ(args->size(), 6u);
    EXPECT_EQ((*args)[3], "set f to choose file name with prompt \"Save macros\" default name \"apple2_macros.txt\" "
                          "default location (POSIX file \"" +
                              start + "\")");
}

TEST_F(Pickers, OtherSystemsNeverRunTheMacosDialog) {
    tool("osascript", "echo /never; exit 0");
    tool("zenity", "echo /home/u/a.txt");
    EXPECT_EQ(_pick_file_on(Platform::Linux, ask(""), "Load macros", text_, std::nullopt, false), "/home/u/a.txt");
    EXPECT_FALSE(args_of("osascript"));
}

// The start folder gets a trailing slash, which makes zenity open inside it instead of proposing
// "basic" as a file name. Unlike in the macOS command, the folder is passed on without having to
// exist.
TEST_F(Pickers, DesktopOpenDialogGetsTitleFolderAndAllPairs) {
    tool("zenity", "echo '/home/u/prog one.bas'");
    auto path = _pick_file_on(Platform::Linux, ask(""), "Type a text file on the Apple II", text_, "/home/u/basic", false);
    EXPECT_EQ(path, "/home/u/prog one.bas");
    EXPECT_EQ(args_of("zenity"),
              (std::vector<std::string>{"--file-selection", "--title=Type a text file on the Apple II",
                                        "--filename=/home/u/basic/", "--file-filter=Text | *.txt *.bas *.s *.asm",
                                        "--file-filter=All files | *"}));
    // No start folder, or an empty one: none given.
    _pick_file_on(Platform::Linux, ask(""), "Firmware update", firmware_, std::string(), true);
    EXPECT_EQ(args_of("zenity"),
              (std::vector<std::string>{"--file-selection", "--title=Firmware update",
                                        "--file-filter=Firmware update package | *.vfw"}));
}

// A chosen name without an extension gains .txt, so keys becomes keys.txt, while keys.mac is kept.
// The proposed name is joined to the start folder, or stands alone when there is none.
TEST_F(Pickers, DesktopSaveDialogProposesTheNameAndAddsTxt) {
    tool("zenity", "echo /home/u/keys");
    EXPECT_EQ(_pick_save_file_on(Platform::Linux, ask(""), "Save macros", "apple2_macros.txt", "/home/u/m"),
              "/home/u/keys.txt");
    EXPECT_EQ(args_of("zenity"),
              (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite", "--title=Save macros",
                                        "--filename=/home/u/m/apple2_macros.txt", "--file-filter=Text | *.txt",
                                        "--file-filter=All files | *"}));
    tool("zenity", "echo /home/u/keys.mac");
    EXPECT_EQ(_pick_save_file_on(Platform::Linux, ask(""), "Save macros", "apple2_macros.txt", std::nullopt),
              "/home/u/keys.mac");
    EXPECT_EQ((*args_of("zenity"))[4], "--filename=apple2_macros.txt");
}

// Exit 1 with nothing on the error stream is a cancel. The same status with a "cannot open
// display" message is a failure and leads to the typed prompt, as the next test shows.
TEST_F(Pickers, DesktopCancelAsksNothingMore) {
    tool("zenity", "exit 1");
    EXPECT_EQ(_pick_file_on(Platform::Linux, ask("/typed"), "Load macros", text_, std::nullopt, false), std::nullopt);
    EXPECT_EQ(_pick_save_file_on(Platform::Linux, ask("/typed"), "Save macros", "apple2_macros.txt", std::nullopt),
              std::nullopt);
    EXPECT_TRUE(asked_.empty());
}

TEST_F(Pickers, WithoutADesktopDialogThePathIsTyped) {
    // Missing tool.
    EXPECT_EQ(_pick_file_on(Platform::Linux, ask("  '/tmp/k.txt' "), "Load macros", text_, std::nullopt, false),
              "/tmp/k.txt");
    // No display to show it on.
    tool("zenity", "echo /never");
    unsetenv("DISPLAY");
    // With no display named, zenity must not even be started, and the empty typed answer then
    // means cancel.
    EXPECT_EQ(_pick_save_file_on(Platform::Linux, ask(""), "Save macros", "apple2_macros.txt", std::nullopt),
              std::nullopt);
    EXPECT_FALSE(args_of("zenity"));
    // A display that cannot be opened, or a failing tool.
    setenv("DISPLAY", ":7", 1);
    tool("zenity", "echo '(zenity:1): Gtk-WARNING **: cannot open display: :7' >&2; exit 1");
    EXPECT_EQ(_pick_file_on(Platform::Linux, ask("/a"), "Load macros", text_, std::nullopt, false), "/a");
    tool("zenity", "exit 255");
    EXPECT_EQ(_pick_file_on(Platform::Linux, ask("/b"), "Load macros", text_, std::nullopt, false), "/b");
    // One prompt for each of the four calls, in order; saving asks for a "file name", opening for
    // a "file".
    EXPECT_EQ(asked_, (std::vector<std::string>{"Load macros - file (Enter to cancel): ",
                                                "Save macros - file name (Enter to cancel): ",
                                                "Load macros - file (Enter to cancel): ",
                                                "Load macros - file (Enter to cancel): "}));
}

TEST_F(Pickers, ChildRunsCaptureTimeOutAndInterrupt) {
    tool("talker", "echo out; echo err >&2; exit 3");
    ChildRun run = run_child({"talker", "a b", "\"c\""}, 5);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "out\n");
    EXPECT_EQ(run.err, "err\n");
    EXPECT_EQ(args_of("talker"), (std::vector<std::string>{"a b", "\"c\""})) << "arguments as they are, no shell";

    EXPECT_FALSE(run_child({"no-such-tool"}, 5).started);

    // exec replaces the shell with sleep, so the child's process id is the sleep itself and
    // stopping the child leaves no grandchild holding the output pipes.
    tool("sleeper", "exec /bin/sleep 30");
    double t0 = mono_now();
    run = run_child({"sleeper"}, 0.3);
    EXPECT_TRUE(run.timed_out);
    // The bound is loose for slow machines but far below the 30 seconds of sleep, so passing it
    // proves the child was not waited out.
    EXPECT_LT(mono_now() - t0, 5.0);

    t0 = mono_now();
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise_interrupt();
    });
    // A limit of 0 must not expire at once: the run has to last until the interrupt arrives after
    // about 200 ms, or nothing would be thrown.
    EXPECT_THROW(run_child({"sleeper"}, 0), Interrupted);
    // Must be reached on every path, since destroying a joinable thread ends the process.
    // EXPECT_THROW lets the test go on after a failure, so the join still happens.
    ctrl_c.join();
    EXPECT_LT(mono_now() - t0, 5.0);
}

}  // namespace
}  // namespace velkor
