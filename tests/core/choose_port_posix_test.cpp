// The standard line input, with standard input made a pipe the test writes to.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "core/connections.h"
#include "core/errors.h"
#include "core/interrupt.h"

namespace velkor {
namespace {

// fds_[1] is the write end and becomes -1 once closed. saved_ holds the real standard input while
// the pipe stands in its place.
class StdinPipe : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        saved_ = dup(STDIN_FILENO);
        ASSERT_GE(saved_, 0);
        ASSERT_GE(dup2(fds_[0], STDIN_FILENO), 0);
        // Descriptor 0 is now the read end, so this second copy is not needed; fds_[0] is not used
        // again.
        close(fds_[0]);
    }
    // Closes the write end if the test has not, then puts the real standard input back, so the
    // next test starts from it.
    void TearDown() override {
        end_input();
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    // Writes before anyone reads, which works while the text fits the pipe's buffer.
    void type(const std::string& s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), ssize_t(s.size())); }
    void end_input() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    // What is left on standard input.
    std::string rest() {
        // The write end has to be closed first; otherwise the loop below would block in read
        // instead of getting 0 at the end.
        end_input();
        std::string out;
        char buf[64];
        ssize_t n;
        while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        return out;
    }

    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(StdinPipe, ReadsOneLineAfterThePromptAndLeavesTheRest) {
    type("2\r\nnext line\nlast");
    testing::internal::CaptureStdout();
    std::string first = stdin_line("Number (1-3): ");
    std::string second = stdin_line("? ");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, "2");
    EXPECT_EQ(second, "next line");
    EXPECT_EQ(printed, "Number (1-3): ? ");
    // Proves that stdin_line takes nothing past its own newline. Reading ahead into a buffer would
    // have swallowed "last".
    EXPECT_EQ(rest(), "last");
}

TEST_F(StdinPipe, EndOfInput) {
    type("partial");
    end_input();
    testing::internal::CaptureStdout();
    // A last line without a newline still counts as an answer; only the call after it reports the
    // end.
    EXPECT_EQ(stdin_line(""), "partial");
    EXPECT_THROW(stdin_line(""), EndOfInput);
    testing::internal::GetCapturedStdout();
}

TEST_F(StdinPipe, CtrlCEndsTheWaitOnTheMainThread) {
    install_interrupt_handler();
    // The pause lets the main thread reach its wait first, so the interrupt has to break a read
    // already in progress, with the pipe open and empty.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise_interrupt();
    });
    const double start = mono_now();
    testing::internal::CaptureStdout();
    EXPECT_THROW(stdin_line("Number (1-2): "), Interrupted);
    testing::internal::GetCapturedStdout();
    later.join();
    EXPECT_LT(mono_now() - start, 3.0);
    // Throwing Interrupted also uses up the request; if it stayed pending, the next question would
    // be cut off too.
    EXPECT_FALSE(interrupt_pending());
    // What was typed meanwhile is still there for the next question.
    type("1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(stdin_line(""), "1");
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velkor
