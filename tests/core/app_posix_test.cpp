#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "core/app.h"
#include "core/errors.h"
#include "core/interrupt.h"

namespace velkor {
namespace {

// Each of these ends its own process, so each runs in a child of its own,
// started afresh so that no other test's threads are copied into it.
class ExitPathDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitPathDeathTest, CtrlCWhileWaitingEndsWith130AndAReportOnStderr) {
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            // The real signal, from another thread once the main thread waits.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::kill(::getpid(), SIGINT);
            }).detach();
            run_app([] {
                sleep_seconds(60);
                return 0;
            });
        },
        testing::ExitedWithCode(130), "stopped by Ctrl\\+C");
}

TEST_F(ExitPathDeathTest, TheProcessEndsWithItsStatusWhileABackgroundThreadStillRuns) {
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            std::thread([] {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }).detach();
            run_app([]() -> int { throw ExitRequest(7); });
        },
        testing::ExitedWithCode(7), "");
}

TEST_F(ExitPathDeathTest, AnUnexpectedErrorEndsWith1AndItsTrace) {
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            run_app([]() -> int { throw PortError("device disconnected"); });
        },
        testing::ExitedWithCode(1), "\n  PortError: device disconnected");
}

TEST_F(ExitPathDeathTest, AnExitTextThatStandardOutputRefusesStillEndsWith1) {
    EXPECT_EXIT(
        {
            // A full disk behind standard output.
            int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, STDOUT_FILENO);
            run_app([]() -> int { throw ExitRequest(std::string("Bye now.")); });
        },
        testing::ExitedWithCode(1), "");
}

TEST_F(ExitPathDeathTest, AWindowPromptThatStandardOutputRefusesKeepsTheStatus) {
    EXPECT_EXIT(
        {
            int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, STDOUT_FILENO);
            // Should the prompt get through after all, the wait ends at once.
            int nothing = ::open("/dev/null", O_RDONLY);
            ::dup2(nothing, STDIN_FILENO);
            set_window_query([] { return true; });
            run_app([]() -> int { throw ExitRequest(std::string("Bye now.")); });
        },
        testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velkor
