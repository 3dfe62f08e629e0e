// The fixture that whole-program tests stand on.
#include "support/run_program.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace velkor {
namespace {

using test::run_program;
using test::RunOptions;

// The script is the last argument, so inside it $0 is whatever argv0 the run is given.
RunOptions shell(const std::string& script) {
    RunOptions o;
    o.args = {"-c", script};
    return o;
}

TEST(RunProgram, PassesArgumentsEnvironmentFolderAndInputAndCapturesBothStreams) {
    test::ScratchFolder dir;
    // ${GONE-unset} prints "unset" only if the variable is absent; an empty one would print
    // nothing. cat returns only at the end of input, so exit 3 also needs the input closed.
    RunOptions o = shell("echo \"$0|$GIVEN|${GONE-unset}|$(pwd)\"; cat; echo oops >&2; exit 3");
    o.argv0 = "named";
    o.env["GIVEN"] = "given value";
    o.env["HOME"] = std::nullopt;
    o.env["GONE"] = std::nullopt;
    // Set in the test's own environment, so that the nullopt above has an inherited value to
    // remove.
    setenv("GONE", "inherited", 1);
    o.cwd = dir.path().string();
    // More than a pipe holds, so input and output must flow at the same time.
    o.input = std::string(200000, 'i') + "\n";
    test::RunResult r = run_program("/bin/sh", o);
    unsetenv("GONE");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "named|given value|unset|" + std::filesystem::canonical(dir.path()).string() + "\n" +
                         std::string(200000, 'i') + "\n");
    EXPECT_EQ(r.err, "oops\n");
}

TEST(RunProgram, InterruptsWhenTheTextAppearsAndStopsWhatRunsTooLong) {
    // The trap is set before "ready" is printed, so the interrupt can't arrive ahead of it. The
    // sleeps are short because the shell runs a trap only between commands. 130 is 128 + SIGINT
    // (2).
    RunOptions o = shell("trap 'echo got it; exit 130' INT; echo ready; while :; do sleep 0.01; done");
    o.interrupt_when = "ready";
    test::RunResult r = run_program("/bin/sh", o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "ready\ngot it\n");

    RunOptions slow = shell("sleep 30");
    slow.timeout = 0.3;
    test::RunResult t = run_program("/bin/sh", slow);
    EXPECT_TRUE(t.timed_out);
    EXPECT_EQ(t.status, -1);
    EXPECT_EQ(t.signal, SIGKILL);

    EXPECT_THROW(run_program("/nonexistent/program"), std::runtime_error);
}

TEST(RunProgram, AProgramThatLeavesItsInputUnreadEndsOnlyItself) {
    RunOptions o = shell("exit 4");
    // More than a pipe holds: the writing goes on after the program ended.
    o.input = std::string(1 << 20, 'i');
    test::RunResult r = run_program("/bin/sh", o);
    // Writing to a pipe without a reader raises SIGPIPE, which by default would kill this test
    // process before these checks.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
}

}  // namespace
}  // namespace velkor
