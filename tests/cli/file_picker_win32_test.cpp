// Child programs on Windows, as the file pickers run them.
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "cli/file_picker_impl.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "support/run_program_win32.h"

namespace velkor {
namespace {

// VELKOR_TEST_CHILD=<seconds>: a copy of this program that prints, waits and
// ends with status 5.
const bool child_done = [] {
    const char* role = std::getenv("VELKOR_TEST_CHILD");
    if (!role) return false;
    std::fputs("waiting\n", stdout);
    std::fputs("on stderr\n", stderr);
    std::fflush(nullptr);
    Sleep(static_cast<DWORD>(std::atof(role) * 1000));
    std::_Exit(5);
}();

// Runs this program as a child that waits `seconds`.
ChildRun run_self(double seconds, double timeout) {
    // The child inherits this process's environment.
    SetEnvironmentVariableW(L"VELKOR_TEST_CHILD", std::to_wstring(seconds).c_str());
    struct Unset {
        ~Unset() { SetEnvironmentVariableW(L"VELKOR_TEST_CHILD", nullptr); }
    } unset;
    return run_child({test::this_program(), "--gtest_filter=NoSuchTest"}, timeout);
}

TEST(RunChild, CapturesBothStreamsAndTheStatus) {
    ChildRun r = run_self(0, 0);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.out.find("waiting"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("on stderr"), std::string::npos) << r.err;

    // A program found on PATH by its name alone.
    ChildRun cmd = run_child({"cmd.exe", "/c", "exit 7"}, 30);
    EXPECT_TRUE(cmd.started);
    EXPECT_EQ(cmd.status, 7);
}

TEST(RunChild, AMissingProgramDoesNotStart) {
    ChildRun r = run_child({"no-such-program-here"}, 5);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(run_child({}, 5).started);
}

TEST(RunChild, AChildPastItsTimeIsStopped) {
    double t0 = mono_now();
    ChildRun r = run_self(30, 0.5);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(mono_now() - t0, 10.0);
}

TEST(RunChild, CtrlCStopsTheChildAndPassesOnTheMainThread) {
    install_interrupt_handler();
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        raise_interrupt();
    });
    double t0 = mono_now();
    EXPECT_THROW(run_self(30, 0), Interrupted);
    EXPECT_LT(mono_now() - t0, 10.0);
    ctrl_c.join();
}

}  // namespace
}  // namespace velkor
