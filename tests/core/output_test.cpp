#include "core/output.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/clock.h"
#include "core/errors.h"

namespace velkor {
namespace {

template <class F>
std::string printed_by(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(Say, EndsEveryLineWithCrLf) {
    struct Case {
        std::string text, out;
    } cases[] = {
        {"", "\r\n"},
        {"\n[closed]", "\r\n[closed]\r\n"},
        {"text\n", "text\r\n\r\n"},
        {"two\nlines", "two\r\nlines\r\n"},
        {"already\r\nCR LF", "already\r\r\nCR LF\r\n"},
        {"lone\rCR", "lone\rCR\r\n"},
        {std::string("nul\0byte", 8), std::string("nul\0byte\r\n", 10)},
    };
    for (const auto& c : cases) EXPECT_EQ(printed_by([&] { say(c.text); }), c.out) << c.text;
    EXPECT_EQ(printed_by([] { say(); }), "\r\n");
}

TEST(PlainOutput, LinesEndInLfAndBytesGoAsTheyAre) {
    EXPECT_EQ(printed_by([] { print_line("Connecting"); }), "Connecting\n");
    EXPECT_EQ(printed_by([] { print_line(); }), "\n");
    EXPECT_EQ(printed_by([] { write_stdout(std::string("\x1b[2J\r\0\xff", 6)); }), std::string("\x1b[2J\r\0\xff", 6));
}

// Time stands still while a bar is drawn, so the rate is exactly the bytes
// over the seconds given, however slowly the test runs.
class StoppedClock final : public Clock {
public:
    double now() const override { return 1000.0; }
};

std::string bar(long long done, long long total, double secs) {
    const StoppedClock clock;
    const std::string drawn =
        printed_by([&] { progress_bar(done, total, clock.now() - secs, clock); });
    printed_by([] { end_progress_line(); });  // the next test starts on a line of its own
    return drawn;
}

TEST(ProgressBar, DrawsCellsPercentSizesAndRate) {
    EXPECT_EQ(bar(10240, 102400, 2.0),
              "\r  [###...........................]  10%  10 of 100 KB    5.0 KB/s ");
    EXPECT_EQ(bar(102400, 102400, 1.0),
              "\r  [##############################] 100%  100 of 100 KB  100.0 KB/s ");
    EXPECT_EQ(bar(102399, 102400, 100.0),
              "\r  [#############################.]  99%  99 of 100 KB    1.0 KB/s ");
    // A transfer that has not taken any time yet has no rate.
    EXPECT_EQ(bar(0, 1000, -5.0), "\r  [..............................]   0%  0 of 0 KB    0.0 KB/s ");
    EXPECT_EQ(bar(1500, 1500, -5.0), "\r  [##############################] 100%  1 of 1 KB    0.0 KB/s ");
    // A rate too wide for its field is written whole.
    EXPECT_EQ(bar(1024 * 1024 * 1024, 1024 * 1024 * 1024, 1024.0),
              "\r  [##############################] 100%  1048576 of 1048576 KB  1024.0 KB/s ");
}

TEST(ProgressBar, OutOfRangeCountsStillDrawOneBar) {
    for (auto [done, total] : {std::pair<long long, long long>{0, 0}, {5, 0}, {300, 100}, {-50, 100}, {10, -1}}) {
        std::string line = bar(done, total, 1.0);
        ASSERT_EQ(line.substr(0, 4), "\r  [") << done << "/" << total;
        EXPECT_EQ(line.find(']'), 34u) << done << "/" << total;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    EXPECT_EQ(bar(0, 0, 1.0).substr(0, 40), "\r  [##############################] 100%");
}

TEST(ProgressBar, WhateverComesAfterABarStartsOnANewLine) {
    struct Case {
        const char* what;
        void (*next)();
        std::string out;  // printed after the bar
    } cases[] = {
        {"a message", [] { say("Update failed."); }, "\r\nUpdate failed.\r\n"},
        {"a message that starts its own line", [] { say("\n[closed]"); }, "\r\n[closed]\r\n"},
        {"the bar's own line end", [] { say(); }, "\r\n"},
        {"a plain line", [] { print_line("Can't open it"); }, "\nCan't open it\n"},
        {"a prompt", [] { write_stdout("File: "); }, "\nFile: "},
        {"the bar drawn again", [] { progress_bar(2, 2, mono_now()); }, "\r  [#"},
    };
    for (const auto& c : cases) {
        const std::string got = printed_by([&] {
            progress_bar(1, 2, mono_now());
            c.next();
        });
        const size_t end_of_bar = got.find(" KB/s ") + 6;
        EXPECT_EQ(got.substr(end_of_bar, c.out.size()), c.out) << c.what;
        if (c.out.back() != '#') {
            EXPECT_EQ(got.size(), end_of_bar + c.out.size()) << c.what;
        }
    }
    // The line is ended once; then text goes as it is.
    EXPECT_EQ(printed_by([] {
                  print_line("a");
                  say("next");
              }),
              "\na\nnext\r\n");
    EXPECT_EQ(printed_by([] { end_progress_line(); }), "");
}

TEST(ProgressBar, AnErrorOnTheExitPathStartsOnANewLine) {
    const WindowQuery old = set_window_query([] { return false; });
    testing::internal::CaptureStderr();
    const std::string out = printed_by([] {
        EXPECT_EQ(exit_status_of([]() -> int {
                      progress_bar(700, 1000, mono_now() - 1.0);
                      throw PortError("device disconnected");
                  }),
                  1);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(out.size() - 6), "KB/s \n") << out;
    EXPECT_EQ(err.rfind("Velkor-Console stopped on an unexpected error:\n", 0), 0u) << err;
    // And nothing more when no bar was open.
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed_by([] { exit_status_of([]() -> int { throw PortError("gone"); }); }), "");
    testing::internal::GetCapturedStderr();
    set_window_query(old);
}

}  // namespace
}  // namespace velkor
