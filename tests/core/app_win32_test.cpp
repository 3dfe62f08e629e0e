// The exit path's wait for Enter, with the question about the console window
// answered by the test.
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/errors.h"

namespace velkor {
namespace {

// Counts the calls of yes and no since exit_path last reset it, so a test can tell a question
// never asked from one answered with no.
int g_asked = 0;
bool yes() {
    ++g_asked;
    return true;
}
bool no() {
    ++g_asked;
    return false;
}

// It has no newline at its end but one at its start, so after an exit text of "Bye.\n" the
// expected output holds an empty line before the prompt.
const std::string PROMPT = "\nPress Enter to close this window.";

struct Outcome {
    int status;
    std::string out;
    std::string rest_of_input;
};

// Runs the exit path with the given answer and standard input.
Outcome exit_path(const std::function<int()>& body, bool (*query)(), const std::string& input) {
    g_asked = 0;
    std::istringstream in(input);
    // std::cin reads from the local stream's buffer from here on. The old buffer has to be put
    // back before this function returns, or std::cin would point into a destroyed object.
    std::streambuf* old_in = std::cin.rdbuf(in.rdbuf());
    WindowQuery old_query = set_window_query(query);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = exit_status_of(body);
    Outcome r{status, testing::internal::GetCapturedStdout(), ""};
    // The text is dropped, but the call is still needed to end the capture.
    testing::internal::GetCapturedStderr();
    set_window_query(old_query);
    std::cin.rdbuf(old_in);
    std::cin.clear();
    // With '\0' as the delimiter this takes everything left, newlines included. Reads through
    // std::cin moved the shared buffer's position but not the flags of in, so the read starts just
    // where the exit path stopped.
    std::getline(in, r.rest_of_input, '\0');
    return r;
}

TEST(WaitForEnter, EveryFailingStatusWaitsForOneLineInAWindowOfItsOwn) {
    struct Case {
        const char* what;
        std::function<int()> body;
        int status;
        std::string printed;
    } cases[] = {
        {"main returned 1", [] { return 1; }, 1, ""},
        {"usage error", []() -> int { throw ExitRequest(2); }, 2, ""},
        {"exit request with a number", []() -> int { throw ExitRequest(3); }, 3, ""},
        {"exit request with a text", []() -> int { throw ExitRequest(std::string("Bye.")); }, 1, "Bye.\n"},
        {"unexpected error", []() -> int { throw PortError("lost"); }, 1, ""},
    };
    for (const auto& c : cases) {
        // The first newline stands for the Enter key, so "next line\n" must be left over.
        Outcome r = exit_path(c.body, yes, "\nnext line\n");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(g_asked, 1) << c.what;
        EXPECT_EQ(r.out, c.printed + PROMPT) << c.what;
        // Exactly the one line is taken.
        EXPECT_EQ(r.rest_of_input, "next line\n") << c.what;
    }
}

// With nothing to read, no Enter can ever come; the prompt is still printed and the status stays
// 1.
TEST(WaitForEnter, EndOfInputEndsTheWaitQuietly) {
    Outcome r = exit_path([] { return 1; }, yes, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, PROMPT);
}

// The asked column separates two reasons for not waiting: statuses 0 and 130 are settled without
// the question, while the shared window is asked about once and the answer is no. In each case the
// newline stays unread.
TEST(WaitForEnter, NeverAfterSuccessOrAnUncaughtCtrlCOrInASharedWindow) {
    struct Case {
        const char* what;
        std::function<int()> body;
        bool (*query)();
        int status;
        int asked;
    } cases[] = {
        {"status 0", [] { return 0; }, yes, 0, 0},
        {"help", []() -> int { throw ExitRequest(); }, yes, 0, 0},
        {"exit request with 0", []() -> int { throw ExitRequest(0); }, yes, 0, 0},
        {"uncaught Ctrl+C", []() -> int { throw Interrupted(); }, yes, 130, 0},
        {"a shared window", [] { return 1; }, no, 1, 1},
    };
    for (const auto& c : cases) {
        Outcome r = exit_path(c.body, c.query, "\n");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(g_asked, c.asked) << c.what;
        EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << c.what;
        EXPECT_EQ(r.rest_of_input, "\n") << c.what;
    }
}

}  // namespace
}  // namespace velkor
