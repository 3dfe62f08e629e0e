/*
 * Checks how exit_status_of turns what a body returns or throws into a process status and text on
 * the two standard streams. A body goes through end_with, which captures both streams around the
 * call and hands back an Ending to compare. The table test runs through the kinds of outcome and
 * looks for a telling part of the error text. The second test holds two of the reports to their
 * exact wording.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <system_error>

#include "core/errors.h"

namespace velkor {
namespace {

struct Ending {
    int status;
    std::string out, err;
};

// Both captures are closed only after the body is done, so an exception that got out of
// exit_status_of would leave them open for the next test.
Ending end_with(const std::function<int()>& body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = exit_status_of(body);
    return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(ExitPath, TurnsEachOutcomeIntoItsStatusAndStreams) {
    struct Case {
        std::string what;
        std::function<int()> body;
        int status;
        std::string out;
        std::string err_part;  // "" means: nothing on stderr
    } cases[] = {
        {"returns 0", [] { return 0; }, 0, "", ""},
        {"returns 1", [] { return 1; }, 1, "", ""},
        {"exit request 3", []() -> int { throw ExitRequest(3); }, 3, "", ""},
        {"exit request 2", []() -> int { throw ExitRequest(2); }, 2, "", ""},
        {"exit request without status", []() -> int { throw ExitRequest(); }, 0, "", ""},
        {"exit request 0", []() -> int { throw ExitRequest(0); }, 0, "", ""},
        {"exit request with text", []() -> int { throw ExitRequest(std::string("Bye now.")); }, 1, "Bye now.\n",
         ""},
        {"port error", []() -> int { throw PortError("device disconnected"); }, 1, "",
         "\n  PortError: device disconnected\n"},
        {"system error", []() -> int { throw std::system_error(EIO, std::generic_category(), "read"); }, 1, "",
         "\n  system error: read: "},
        {"user error that got away", []() -> int { throw UserError("plain words"); }, 1, "",
         "\n  UserError: plain words\n"},
        {"something that is no exception", []() -> int { throw 42; }, 1, "", "unknown error"},
        {"interrupt", []() -> int { throw Interrupted(); }, 130, "", "Ctrl+C"},
    };
    for (const auto& c : cases) {
        Ending e = end_with(c.body);
        EXPECT_EQ(e.status, c.status) << c.what;
        EXPECT_EQ(e.out, c.out) << c.what;
        // An empty part needs its own check: find("") succeeds at position 0 of any string, so
        // unwanted output would pass.
        if (c.err_part.empty()) {
            EXPECT_EQ(e.err, "") << c.what;
        } else {
            // A part is enough here because some text is not fixed: after "read: " comes the
            // platform's own wording for EIO.
            EXPECT_NE(e.err.find(c.err_part), std::string::npos) << c.what << ": " << e.err;
        }
    }
}

TEST(ExitPath, ATraceNamesWhatHappenedThenTheKindAndText) {
    Ending e = end_with([]() -> int { throw TransferError("no answer to block 3"); });
    EXPECT_EQ(e.err, "Velkor-Console stopped on an unexpected error:\n  TransferError: no answer to block 3\n");
    Ending i = end_with([]() -> int { throw Interrupted(); });
    EXPECT_EQ(i.err, "Velkor-Console stopped by Ctrl+C.\n  Interrupted: interrupted\n");
}

}  // namespace
}  // namespace velkor
