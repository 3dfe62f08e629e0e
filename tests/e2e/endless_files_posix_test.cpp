// Files that never end (a device, a pipe whose writer never closes it) given
// to the commands that read a file: each is refused past its bound, and
// nothing reaches the adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/endless_fifo_posix.h"
#include "support/paths.h"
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

}  // namespace
}  // namespace velkor
