// Files that never end (a device, a pipe whose writer never closes it) given
// to the commands that read a file: each is refused past its bound, and
// nothing reaches the adapter. Pipes that stay silent hold nobody either.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/endless_fifo_posix.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/pty_terminal_posix.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

using test::EndlessFifo;
using test::RunOptions;
using test::RunResult;
using test::ScratchFolder;
using test::SimProcess;

RunResult run(const ScratchFolder& home, const SimProcess& sim, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.args.push_back("--port");
    o.args.push_back(sim.path());
    o.env["HOME"] = home.path().string();
    o.env["VELKOR_UPDATE_URL"] = std::nullopt;
    o.cwd = home.path().string();
    o.timeout = 120.0;
    return run_program(test::console_exe(), o);
}

struct Case {
    std::string command;
    std::string message;    // after "Can't read PATH: "
    bool before_connecting;  // refused before the connection opens
};

const std::vector<Case> CASES = {
    {"macros-load", "over 1 MB, too big for a macro file", true},
    {"type", "over 4 MB, too big for a text file to type", false},
    {"update", "over 16 MB, too big for a firmware package", true},
};

void check(const Case& c, SimProcess& sim, const RunResult& r, const std::string& path) {
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = "Can't read " + path + ": " + c.message + "\n";
    if (c.before_connecting) {
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(sim.opens(), 0);
    } else {
        // The connection was opened first; nothing reached the adapter.
        EXPECT_TRUE(r.out.ends_with("...\n" + line) || r.out.ends_with("...\r\n" + line)) << r.out;
    }
    EXPECT_EQ(sim.received(), "");
}

TEST(EndlessFiles, ADeviceThatNeverEndsIsRefused) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.command);
        ScratchFolder home;
        SimProcess sim;
        RunResult r = run(home, sim, {c.command, "/dev/zero"});
        check(c, sim, r, "/dev/zero");
    }
}

TEST(EndlessFiles, APipeWhoseWriterNeverClosesIsRefused) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.command);
        ScratchFolder home;
        SimProcess sim;
        EndlessFifo fifo(home / "endless");
        RunResult r = run(home, sim, {c.command, fifo.path()});
        check(c, sim, r, fifo.path());
        // The bound was reached: the writer got past it.
        EXPECT_GT(fifo.written(), 1ull << 20);
    }
}

// A named pipe that nobody writes to, or whose writer went silent: no command
// that reads a file waits on it beyond the user's reach. Ctrl+C ends the wait
// as it ends any other (status 1, an empty line), SIGTERM ends the program by
// that signal, and without either the wait ends on its own.
enum class Writer { none, silent };
enum class Ending { waited_out, ctrl_c, sigterm };

struct QuietCase {
    std::string command;
    Writer writer;
    Ending ending;
};

std::string case_name(const testing::TestParamInfo<QuietCase>& info) {
    const QuietCase& c = info.param;
    std::string name = c.command == "macros-load" ? "macros_load" : c.command;
    name += c.writer == Writer::none ? "_no_writer" : "_silent_writer";
    name += c.ending == Ending::waited_out ? "_waited_out" : c.ending == Ending::ctrl_c ? "_ctrl_c" : "_sigterm";
    return name;
}

void PrintTo(const QuietCase& c, std::ostream* os) { *os << case_name({c, 0}); }

class QuietPipes : public testing::TestWithParam<QuietCase> {};

TEST_P(QuietPipes, NeverHoldTheProgram) {
    const QuietCase& c = GetParam();
    ScratchFolder home;
    SimProcess sim;
    test::QuietFifo fifo(home / "quiet",
                         c.writer == Writer::silent ? std::optional<std::string>("10 PRINT 1\r") : std::nullopt);
    test::PtyTerminal term(test::console_exe(), {c.command, fifo.path(), "--port", sim.path()},
                           {{"HOME", home.path().string()}, {"VELKOR_UPDATE_URL", ""}});
    // Once the program waits on the pipe.
    ASSERT_TRUE(test::eventually([&] { return test::has_open(term.pid(), fifo.path()); }, 30)) << term.screen();
    std::optional<int> status;
    switch (c.ending) {
    case Ending::waited_out:
        status = term.wait_exit(60);
        ASSERT_TRUE(status.has_value()) << "still waiting on the pipe\n" << term.screen();
        EXPECT_EQ(*status, 1);
        EXPECT_TRUE(term.screen().ends_with("Can't read " + fifo.path() + ": nothing came from it for 5 seconds\r\n"))
            << term.screen();
        break;
    case Ending::ctrl_c:
        term.type("\x03");
        status = term.wait_exit(20);
        ASSERT_TRUE(status.has_value()) << "Ctrl+C did not end the wait\n" << term.screen();
        EXPECT_EQ(*status, 1);
        EXPECT_TRUE(term.screen().ends_with("\r\n")) << term.screen();
        EXPECT_EQ(term.screen().find("Can't read"), std::string::npos) << term.screen();
        break;
    case Ending::sigterm:
        term.signal(SIGTERM);
        status = term.wait_exit(20);
        ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program\n" << term.screen();
        EXPECT_EQ(term.end_signal(), SIGTERM) << term.screen();
        break;
    }
    // Nothing of the pipe reached the adapter.
    EXPECT_EQ(sim.received().find("PRINT"), Bytes::npos);
}

std::vector<QuietCase> quiet_cases() {
    std::vector<QuietCase> cases;
    for (const std::string command : {"macros-load", "type", "update"})
        for (Writer writer : {Writer::none, Writer::silent})
            for (Ending ending : {Ending::waited_out, Ending::ctrl_c, Ending::sigterm})
                cases.push_back({command, writer, ending});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Posix, QuietPipes, testing::ValuesIn(quiet_cases()), case_name);

}  // namespace
}  // namespace velkor
