// Velkor-Launcher run as the application bundle and a terminal run it: on a
// terminal it becomes the console program beside it; otherwise it hands over
// to the open tool and ends at once.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/pty_pair.h"
#include "support/pty_terminal_posix.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchFolder;

// What a stand-in wrote for one run: its arguments (argument 0 first), its
// process id, whether it leads a session of its own, and "end".
std::vector<std::string> record_lines(const fs::path& record) {
    std::vector<std::string> lines;
    std::string text = read_file(record), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// The record's lines without the process id, which only some tests know.
std::vector<std::string> without_pid(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("pid "); });
    return lines;
}

std::string real(const fs::path& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p.string();
}

// A folder laid out like an application bundle's: the launcher and, unless
// told otherwise, a stand-in Velkor-Console that records its arguments.
struct Bundle {
    ScratchFolder dir;
    fs::path launcher = dir / "Velkor-Launcher";
    fs::path record = dir / "record.txt";
    explicit Bundle(bool with_console = true, const std::string& launcher_exe = VELKOR_LAUNCHER_EXE) {
        fs::copy_file(launcher_exe, launcher);
        if (with_console) fs::copy_file(VELKOR_STAND_IN_EXE, dir / "Velkor-Console");
    }
    std::string console_path() const { return real(dir.path()) + "/Velkor-Console"; }
};

TEST(Launcher, OnATerminalItBecomesTheConsoleBesideItWithTheSameArguments) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"an update with a package file", {"update", "velkor firmware 1.2.bin"}},
        {"no arguments", {}},
        {"blanks and empty arguments kept", {"  two  blanks ", "", "--port", "/dev/ttyACM0"}},
    };
    for (const Case& c : cases) {
        Bundle b;
        test::PtyTerminal term(b.launcher.string(), c.args, {{"VELKOR_TEST_RECORD", b.record.string()}});
        EXPECT_EQ(term.wait_exit(30), 0) << c.what << ": " << term.screen();
        std::vector<std::string> want = {b.console_path()};
        want.insert(want.end(), c.args.begin(), c.args.end());
        // The launcher's own process became the console program (the
        // terminal made it a session leader).
        want.push_back("pid " + std::to_string(term.pid()));
        want.push_back("session-leader yes");
        want.push_back("end");
        EXPECT_EQ(record_lines(b.record), want) << c.what;
        EXPECT_EQ(term.screen(), "") << c.what;
    }
}

TEST(Launcher, ThroughASymbolicLinkItLooksBesideTheLinksTarget) {
    Bundle b;
    ScratchFolder elsewhere;
    fs::create_symlink(b.launcher, elsewhere / "Velkor");
    // A console program beside the link is not the one to run.
    fs::copy_file(VELKOR_STAND_IN_EXE, elsewhere / "Velkor-Console");
    test::PtyTerminal term((elsewhere / "Velkor").string(), {"ports"}, {{"VELKOR_TEST_RECORD", b.record.string()}});
    EXPECT_EQ(term.wait_exit(30), 0) << term.screen();
    std::vector<std::string> lines = record_lines(b.record);
    ASSERT_GE(lines.size(), 2u) << read_file(b.record);
    EXPECT_EQ(lines[0], b.console_path());
    EXPECT_EQ(lines[1], "ports");
}

TEST(Launcher, AMissingConsoleProgramIsNamedWithTheSystemsReason) {
    Bundle b(false);
    test::PtyTerminal term(b.launcher.string(), {"update"});
    EXPECT_EQ(term.wait_exit(30), 1);
    // The terminal turns the line feed into CR LF.
    EXPECT_EQ(term.screen(), b.console_path() + ": No such file or directory\r\n");
}

TEST(Launcher, AnOwnPathLongerThanItsBufferIsNotFound) {
    ScratchFolder dir;
    // Deeper than 1024 bytes, well within the system's own limit.
    fs::path deep = dir.path();
    while (deep.string().size() <= 1100) deep /= std::string(100, 'd');
    fs::create_directories(deep);
    fs::copy_file(VELKOR_LAUNCHER_EXE, deep / "Velkor-Launcher");
    fs::copy_file(VELKOR_STAND_IN_EXE, deep / "Velkor-Console");
    test::PtyTerminal term((deep / "Velkor-Launcher").string(), {});
    EXPECT_EQ(term.wait_exit(30), 1);
    EXPECT_EQ(term.screen(), "Can't find where this program is\r\n");
}

// A launcher run without a terminal on both sides, as a subreaper so that its
// orphaned child can be waited for too.
struct HandOver {
    int launcher_status = -1;     // -1: it did not end while the child was held
    int child_status = -1;
};

enum class Stdin { Terminal, Null };
enum class Stdout { Terminal, File, Null };

HandOver hand_over(const std::string& launcher, const std::vector<std::string>& args, Stdin in, Stdout out,
                   const fs::path& hold, const fs::path& results, const std::string& out_file) {
    test::PtyPair pty;
    const std::string pty_path = pty.path();
    int code = test::run_in_child([&]() -> int {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 90;
        int in_fd = ::open(in == Stdin::Terminal ? pty_path.c_str() : "/dev/null", O_RDWR | O_NOCTTY);
        int out_fd = out == Stdout::Terminal ? ::open(pty_path.c_str(), O_RDWR | O_NOCTTY)
                     : out == Stdout::File   ? ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                             : ::open("/dev/null", O_WRONLY);
        if (in_fd < 0 || out_fd < 0) return 91;
        std::vector<std::string> argv_s = {launcher};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) return 92;
        if (pid == 0) {
            ::dup2(in_fd, 0);
            ::dup2(out_fd, 1);
            ::execv(argv[0], argv.data());
            ::_exit(126);
        }
        HandOver r;
        // The launcher must end while the child it left is still held.
        for (int i = 0; i < 3000; ++i) {
            int st = 0;
            pid_t got = ::waitpid(pid, &st, WNOHANG);
            if (got == pid) {
                r.launcher_status = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r.launcher_status < 0) ::waitpid(pid, nullptr, 0);
        test::write_file(hold, "go");
        int st = 0;
        pid_t got;
        while ((got = ::waitpid(-1, &st, 0)) < 0 && errno == EINTR) {
        }
        if (got > 0) r.child_status = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
        test::write_file(results, std::to_string(r.launcher_status) + " " + std::to_string(r.child_status));
        return 0;
    });
    HandOver r;
    if (code != 0) {
        ADD_FAILURE() << "the subreaper ended with " << code;
        return r;
    }
    std::string text = read_file(results);
    size_t blank = text.find(' ');
    if (blank == std::string::npos) {
        ADD_FAILURE() << "no results: " << text;
        return r;
    }
    r.launcher_status = std::stoi(text.substr(0, blank));
    r.child_status = std::stoi(text.substr(blank + 1));
    return r;
}

TEST(Launcher, WithoutATerminalOnBothSidesItHasTerminalOpenItselfAndEndsAtOnce) {
    struct Case {
        const char* what;
        Stdin in;
        Stdout out;
    } cases[] = {
        {"output to a file", Stdin::Terminal, Stdout::File},
        {"from the Finder", Stdin::Null, Stdout::Null},
        {"input not a terminal", Stdin::Null, Stdout::Terminal},
    };
    for (const Case& c : cases) {
        Bundle b(true, VELKOR_LAUNCHER_STAND_IN_OPEN_EXE);
        const fs::path hold = b.dir / "hold", results = b.dir / "results";
        // The stand-in open tool waits for `hold`, and records where the launcher can see it.
        ::setenv("VELKOR_TEST_HOLD", hold.c_str(), 1);
        ::setenv("VELKOR_TEST_RECORD", b.record.c_str(), 1);
        HandOver r = hand_over(b.launcher.string(), {"update", "file.bin"}, c.in, c.out, hold, results,
                               (b.dir / "out.txt").string());
        ::unsetenv("VELKOR_TEST_HOLD");
        ::unsetenv("VELKOR_TEST_RECORD");
        EXPECT_EQ(r.launcher_status, 0) << c.what;
        EXPECT_EQ(r.child_status, 0) << c.what;
        // The arguments are dropped: Terminal runs the launcher itself, by its resolved path.
        EXPECT_EQ(without_pid(record_lines(b.record)),
                  (std::vector<std::string>{"open", "-a", "Terminal", real(b.launcher), "session-leader yes", "end"}))
            << c.what;
        EXPECT_EQ(read_file(b.dir / "out.txt"), "") << c.what;
    }
}

TEST(Launcher, AnOpenToolThatCannotStartEndsTheChildWith127) {
    Bundle b(true, VELKOR_LAUNCHER_NO_OPEN_EXE);
    const fs::path hold = b.dir / "hold", results = b.dir / "results";
    HandOver r = hand_over(b.launcher.string(), {}, Stdin::Terminal, Stdout::File, hold, results,
                           (b.dir / "out.txt").string());
    EXPECT_EQ(r.launcher_status, 0);
    EXPECT_EQ(r.child_status, 127);
    EXPECT_EQ(read_file(b.dir / "out.txt"), "");
    // Nothing ran in its place.
    EXPECT_FALSE(fs::exists(b.record));
}

}  // namespace
}  // namespace velkor
