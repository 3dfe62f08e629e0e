// Standard line input on Windows.
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/connections.h"
#include "core/errors.h"
#include "core/interrupt.h"

namespace velkor {
namespace {

// Standard input taken from a pipe that the test writes to.
class PipedStdin : public ::testing::Test {
protected:
    // SetStdHandle changes what GetStdHandle returns, not the C runtime's stdin, so the pipe is
    // seen only by code that reads through the Windows handle.
    void SetUp() override {
        ASSERT_TRUE(CreatePipe(&read_, &write_, nullptr, 0));
        old_ = GetStdHandle(STD_INPUT_HANDLE);
        SetStdHandle(STD_INPUT_HANDLE, read_);
    }
    // The old handle goes back before read_ is closed, so standard input does not name a closed
    // handle in between.
    void TearDown() override {
        SetStdHandle(STD_INPUT_HANDLE, old_);
        CloseHandle(read_);
        end_input();
    }
    void type(const std::string& text) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(write_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
    }
    // Can be called twice, since write_ is cleared: once by a test and again by TearDown. A reader
    // still gets what is left in the pipe before it sees the end.
    void end_input() {
        if (write_) CloseHandle(write_);
        write_ = nullptr;
    }

    HANDLE read_ = nullptr, write_ = nullptr, old_ = nullptr;
};

TEST_F(PipedStdin, OneLineAtATimeAndNothingBeyondIt) {
    type("3\r\n\nlast");
    end_input();
    testing::internal::CaptureStdout();
    EXPECT_EQ(stdin_line("Which one? "), "3");
    // An empty line is an answer of its own and must not be mistaken for the end of input, which
    // throws.
    EXPECT_EQ(stdin_line("Again? "), "");
    EXPECT_EQ(stdin_line("Once more? "), "last");
    EXPECT_THROW(stdin_line("And? "), EndOfInput);
    // The last prompt is printed even though no answer follows it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Which one? Again? Once more? And? ");
}

TEST_F(PipedStdin, CtrlCEndsTheWaitOnTheMainThread) {
    install_interrupt_handler();
    // The delay gives the main thread time to start waiting on the empty pipe, so the interrupt
    // has to end a wait in progress.
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise_interrupt();
    });
    testing::internal::CaptureStdout();
    double t0 = mono_now();
    EXPECT_THROW(stdin_line("> "), Interrupted);
    EXPECT_LT(mono_now() - t0, 5.0);
    testing::internal::GetCapturedStdout();
    ctrl_c.join();
    // What is typed afterwards is still there for the next question.
    type("2\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(stdin_line("> "), "2");
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velkor
