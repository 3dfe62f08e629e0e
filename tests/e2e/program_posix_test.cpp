// The built Velkor-Console, run as a user runs it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "firmware/update_site.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_program;
using test::RunOptions;
using test::RunResult;
using test::write_file;

// Starts the built program with command lines that are meant to end without opening an adapter,
// and checks the exit status and which of the two output streams carries the text. Home provides a
// folder with a known settings file, the options for a run in it, and a closing check that the
// runs changed nothing there. That check also counts the files, so a test that adds one must
// remove it first. The test of links builds an installation of its own in a scratch folder
// instead.
const std::string USAGE =
    "usage: Velkor-Console [-h] [--clear] [--port PORT] [--choose] [--update-url UPDATE_URL] [--notices] "
    "[--verbose] [{console,update,type,ports,macros-save,macros-load}] [file]\n";
// A run that remembered a connection would have to replace this port, which the comparison of the
// text would show.
const std::string SETTINGS = "{\n  \"port\": \"/dev/ttyACM7\",\n  \"theirs\": [1, 2]\n}";

// A home folder with a settings file in it, to see that a run leaves it alone.
struct Home {
    test::ScratchFolder dir;
    // The word struct is needed because stat is also the name of a function. The braces zero the
    // record, so if the stat call in the constructor failed, the later inode comparison would fail
    // too.
    struct stat before {};
    // The file is written first and its state taken afterwards, so that the recorded time is that
    // of this write.
    Home() {
        write_file(dir / ".velkor-console.json", SETTINGS);
        ::stat((dir / ".velkor-console.json").c_str(), &before);
    }
    RunOptions options(std::vector<std::string> args) const {
        RunOptions o;
        o.args = std::move(args);
        o.env["HOME"] = dir.path().string();
        // An optional without a value is not the same as an empty string: the variable is given no
        // value at all.
        o.env["VELKOR_UPDATE_URL"] = std::nullopt;
        o.cwd = dir.path().string();
        return o;
    }
    // The file is as it was: same content, same file, not written since.
    void expect_untouched(const std::string& label) const {
        // A failed ASSERT leaves only this function, which must therefore return void; the calling
        // test goes on.
        struct stat now {};
        ASSERT_EQ(::stat((dir / ".velkor-console.json").c_str(), &now), 0) << label;
        EXPECT_EQ(read_file(dir / ".velkor-console.json"), SETTINGS) << label;
        // Equal text would not reveal a rewrite with the same content. A file replaced by a new
        // one shows in the inode, and one written in place shows in the time of change.
        EXPECT_EQ(now.st_ino, before.st_ino) << label;
        EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec) << label;
        EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << label;
        // The settings file must be the only name in the folder, so a temporary or extra file left
        // by a run is caught as well.
        EXPECT_EQ(test::names_in(dir.path()).size(), 1u) << label;
    }
};

std::string label_of(const std::vector<std::string>& args) { return testing::PrintToString(args); }

TEST(Program, HelpGoesToStdoutWithStatus0) {
    Home home;
    for (std::string flag : {"-h", "--help"}) {
        // Without the flag, type with no file is a usage error with status 2, so this also shows
        // that help wins over the missing file.
        RunResult r = run_program(test::console_exe(), home.options({"type", flag}));
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        EXPECT_EQ(r.out.substr(0, USAGE.size()), USAGE) << flag;
        // The text starts with a line break and two blanks, so the option must stand at the start
        // of its own help line.
        EXPECT_NE(r.out.find("\n  --notices             show the third-party software notices and quit\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(r.out.ends_with("\n\nIn the console: F1 help, F3 choose another connection, F5 firmware "
                                    "update, F6 type a text file, F9 third-party notices, F10 quit.\n"))
            << r.out;
    }
    home.expect_untouched("help");
}

TEST(Program, UsageErrorsEndWithStatus2AndTheirLinesOnStderr) {
    Home home;
    write_file(home.dir / "notes.txt", "a file by the name of the first argument\n");
    // Each message is only the part after "Velkor-Console: error: "; the loop adds the usage text
    // and that prefix and compares the whole of standard error.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"notes.txt"},
         "argument command: invalid choice: 'notes.txt' (choose from 'console', 'update', 'type', 'ports', "
         "'macros-save', 'macros-load')"},
        {{"--verbos"}, "unrecognized arguments: --verbos"},
        {{"update", "a.vfw", "b.vfw"}, "unrecognized arguments: b.vfw"},
        {{"ports", "--port"}, "argument --port/-p: expected one argument"},
        {{"type"}, "type needs a file"},
        {{"type", ""}, "type needs a file"},
        {{"macros-save", "--port", "loop://"}, "macros-save needs a file"},
        {{"macros-load", "--clear"}, "macros-load needs a file"},
        // A switch given a value neither shows the notices nor connects.
        {{"--notices=0"}, "argument --notices: ignored explicit argument '0'"},
        {{"ports", "--choose=no"}, "argument --choose: ignored explicit argument 'no'"},
        {{"macros-load", "m.txt", "--clear=yes"}, "argument --clear: ignored explicit argument 'yes'"},
    };
    for (const auto& c : cases) {
        RunResult r = run_program(test::console_exe(), home.options(c.args));
        EXPECT_EQ(r.status, 2) << label_of(c.args);
        EXPECT_EQ(r.out, "") << label_of(c.args);
        EXPECT_EQ(r.err, USAGE + "Velkor-Console: error: " + c.message + "\n") << label_of(c.args);
    }
    // The closing check allows one file in the folder, so the test's own file has to go first.
    fs::remove(home.dir / "notes.txt");
    home.expect_untouched("usage errors");

    // The usage line names the program as it was started.
    RunOptions o = home.options({"bogus"});
    // The same executable is started under another name. Only the last part of the path, vc, may
    // show in the usage and error lines.
    o.argv0 = "/somewhere/else/vc";
    RunResult r = run_program(test::console_exe(), o);
    EXPECT_EQ(r.status, 2);
    // "usage: vc [-h]" is 14 characters long. Only the two ends of the text are compared, which
    // leaves the wrapping of the usage lines open.
    EXPECT_EQ(r.err.substr(0, 14), "usage: vc [-h]");
    EXPECT_TRUE(r.err.ends_with("\nvc: error: argument command: invalid choice: 'bogus' (choose from 'console', "
                                "'update', 'type', 'ports', 'macros-save', 'macros-load')\n"))
        << r.err;
}

TEST(Program, NoticesShowTheFileInstalledBesideTheProgram) {
    const std::string shipped = read_file(fs::path(test::source_dir()) / "THIRD-PARTY-NOTICES.txt");
    // With an empty text the comparisons below would prove next to nothing.
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(read_file(fs::path(test::console_exe()).parent_path() / "THIRD-PARTY-NOTICES.txt"), shipped);

    Home home;
    // Whatever else is on the line, only the notices are shown.
    for (std::vector<std::string> args : {std::vector<std::string>{"--notices"},
                                          {"type", "--notices"},
                                          {"--notices", "ports", "-p", "X", "--update-url", "https://x/"},
                                          {"update", "--choose", "--notices"}}) {
        RunResult r = run_program(test::console_exe(), home.options(args));
        EXPECT_EQ(r.status, 0) << label_of(args);
        // The text is shown with its line ends turned into \n, as the next test shows, so this
        // comparison relies on the shipped file using plain \n itself.
        EXPECT_EQ(r.out, shipped + "\nAlso at " + notices_url() + "\n") << label_of(args);
        EXPECT_EQ(r.err, "") << label_of(args);
    }
    home.expect_untouched("notices");
}

TEST(Program, NoticesAreFoundBesideTheRealProgramThroughLinksFromAnotherFolder) {
    test::ScratchFolder root;
    fs::create_directories(root / "install" / "bin");
    fs::create_directories(root / "links");
    fs::create_directories(root / "work");
    const fs::path exe = root / "install" / "bin" / "Velkor-Console";
    fs::copy_file(test::console_exe(), exe);
    fs::permissions(exe, fs::perms(0755));
    // The three kinds of line end, CR LF, a blank CR LF line and a lone CR, are mixed here; each
    // must come out as a single \n.
    write_file(root / "install" / "bin" / "THIRD-PARTY-NOTICES.txt", "Library A\r\nMIT\r\n\r\nLibrary B\rBSL-1.0\r");
    // A relative target is resolved from the folder the link is in, so from links it leads up and
    // into install/bin. The second link is absolute and points at this one, which makes a chain of
    // two to follow.
    fs::create_symlink("../install/bin/Velkor-Console", root / "links" / "vc");
    fs::create_symlink(root / "links" / "vc", root / "links" / "vc-again");
    // A decoy in the working folder and beside the links.
    write_file(root / "work" / "THIRD-PARTY-NOTICES.txt", "wrong: working folder\n");
    write_file(root / "links" / "THIRD-PARTY-NOTICES.txt", "wrong: beside the link\n");

    const std::string expected =
        "Library A\nMIT\n\nLibrary B\nBSL-1.0\n\nAlso at https://updates.example.com/legal/velkor/\n";
    for (std::string start : {"vc", "vc-again"}) {
        RunOptions o;
        o.args = {"--notices"};
        o.cwd = (root / "work").string();
        // The program is started by the link's path from the work folder, so looking beside the
        // link or in the working folder would find a decoy with the wrong text.
        RunResult r = run_program((root / "links" / start).string(), o);
        EXPECT_EQ(r.status, 0) << start << r.err;
        EXPECT_EQ(r.out, expected) << start;
        EXPECT_EQ(r.err, "") << start;
    }

    // Without the file: the pointer to the notices page.
    fs::remove(root / "install" / "bin" / "THIRD-PARTY-NOTICES.txt");
    RunOptions o;
    o.args = {"--notices"};
    o.cwd = (root / "work").string();
    // Both decoys are still in place, so the program must not fall back on them. A missing file is
    // no failure: the status stays 0.
    RunResult missing = run_program((root / "links" / "vc").string(), o);
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out,
              "This copy of the program has no notices file (run from source?).\n"
              "The third-party software notices are at https://updates.example.com/legal/velkor/\n");
    EXPECT_EQ(missing.err, "");

    // A file that is not UTF-8 is a fault of the installation: a trace and status 1.
    write_file(root / "install" / "bin" / "THIRD-PARTY-NOTICES.txt", "Libr\xE4ry\n");
    // The byte 0xE4 opens a three-byte sequence in UTF-8, but the plain letter r follows it, so
    // the text can't be decoded.
    RunResult bad = run_program((root / "links" / "vc").string(), o);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Velkor-Console stopped on an unexpected error:\n"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("THIRD-PARTY-NOTICES.txt is not valid UTF-8"), std::string::npos) << bad.err;
}

TEST(Program, PortsLeavesTheSettingsAlone) {
    Home home;
    RunResult r = run_program(test::console_exe(), home.options({"ports", "--port", "X", "--update-url", "u"}));
    // Which ports exist depends on the machine, so the test only rules out a usage error and asks
    // below for some text on standard output.
    EXPECT_NE(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
    home.expect_untouched("ports");
}

TEST(Program, AUserErrorBeforeConnectingIsPrintedOnStdoutWithStatus1) {
    Home home;
    // The first element names its type because the list's element type is deduced from it; bare
    // braces alone would give the compiler nothing to deduce from.
    for (std::vector<std::string> args : {std::vector<std::string>{"update", "missing.vfw", "-p", "loop://"},
                                          {"macros-load", "missing.txt", "--port", "loop://"}}) {
        RunResult r = run_program(test::console_exe(), home.options(args));
        // Status 1 tells a file that can't be used from a faulty command line, which gives 2 and
        // writes to standard error.
        EXPECT_EQ(r.status, 1) << label_of(args);
        EXPECT_EQ(r.err, "") << label_of(args);
        EXPECT_FALSE(r.out.empty()) << label_of(args);
        EXPECT_TRUE(r.out.ends_with("\n")) << label_of(args);
    }
    // Nothing opened, so nothing remembered.
    home.expect_untouched("user errors");
}

}  // namespace
}  // namespace velkor
