#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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

// SIGTERM and SIGHUP come to the main thread's waits as Ctrl+C does, so the
// clean-up runs; whatever the body then makes of it (here: it takes the
// interrupt and carries on, as a job that cancels its work does), the
// process ends as killed by that signal, with no report of a Ctrl+C.
TEST_F(ExitPathDeathTest, ATerminationSignalEndsTheProcessByItselfAfterTheCleanUp) {
    for (int sig : {SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                install_interrupt_handler();
                std::thread([sig] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ::kill(::getpid(), sig);
                }).detach();
                run_app([] {
                    try {
                        sleep_seconds(60);
                    } catch (const Interrupted&) {
                        std::fputs("cleaned up\n", stderr);
                    }
                    return 0;
                });
            },
            testing::KilledBySignal(sig), "^cleaned up\n$")
            << strsignal(sig);
    }
    // Left uncaught, it is no Ctrl+C to report: the signal is the report.
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::kill(::getpid(), SIGTERM);
            }).detach();
            run_app([] {
                sleep_seconds(60);
                return 0;
            });
        },
        testing::KilledBySignal(SIGTERM), "^$");
}

TEST_F(ExitPathDeathTest, NothingCutsTheCleanUpAfterATerminationSignalShort) {
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            run_app([] {
                ::raise(SIGTERM);
                try {
                    check_interrupt();
                    return 3;
                } catch (const Interrupted&) {
                }
                // Ctrl+C and another termination signal change nothing now.
                ::raise(SIGINT);
                ::raise(SIGHUP);
                if (interrupt_pending() || termination_signal() != SIGTERM) return 4;
                std::fputs("not interrupted\n", stderr);
                return 0;
            });
        },
        testing::KilledBySignal(SIGTERM), "^not interrupted\n$");
}

TEST_F(ExitPathDeathTest, ASignalThatTheProgramWasStartedWithIgnoredStaysIgnored) {
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);  // as nohup starts it
            install_interrupt_handler();
            run_app([] {
                ::raise(SIGHUP);
                return interrupt_pending() || termination_signal() != 0 ? 4 : 5;
            });
        },
        testing::ExitedWithCode(5), "");
}

// A main thread held in a write to a terminal that does not read, after a
// termination signal: the handler's watch ends the program without it, first
// telling a transfer under way to give up. Once the watch has taken over, a
// main thread that gets out of its write goes no further: its own clean-up
// would be cut in half.
TEST_F(ExitPathDeathTest, AfterTakingOverAStuckMainThreadTheWatchCancelsAndTheMainThreadGoesNoFurther) {
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            std::atomic<bool> cancelling{false};
            std::atomic<bool> leaving{false};
            CancelBeforeEnding cancel([&] {
                std::fputs("cancelling\n", stderr);
                cancelling = true;
                // Time for a main thread that could run on past its write to do so.
                for (int i = 0; i < 1000 && !leaving; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            });
            {
                TerminalWrite stuck;
                ::raise(SIGTERM);
                // Held in the write until the watch has taken over.
                for (int i = 0; i < 2000 && !cancelling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                leaving = true;
            }
            std::fputs("cleaning up\n", stderr);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "^cancelling\n$");
}

#if defined(__linux__)
// A signal sent to the process goes to a thread that does not block it: the
// handler's own helper thread must never be the one, or a Ctrl+C could wait
// for it while the main thread sleeps through the whole wait.
TEST_F(ExitPathDeathTest, TheHandlersOwnThreadNeverTakesTheSignals) {
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            const std::string main_thread = std::to_string(::getpid());
            int others = 0;
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                if (task.path().filename() == main_thread) continue;
                std::ifstream status(task.path() / "status");
                std::string line;
                while (std::getline(status, line)) {
                    if (!line.starts_with("SigBlk:")) continue;
                    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
                    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
                        if ((blocked & (1ULL << (sig - 1))) == 0) {
                            std::fprintf(stderr, "thread %s takes signal %d\n", task.path().filename().c_str(), sig);
                            std::_Exit(3);
                        }
                    }
                    ++others;
                }
            }
            std::fprintf(stderr, "%d other threads\n", others);
            std::_Exit(others > 0 ? 0 : 4);
        },
        testing::ExitedWithCode(0), "other threads");
}
#endif

}  // namespace
}  // namespace velkor
