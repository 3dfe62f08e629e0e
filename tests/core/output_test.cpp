#include "core/output.h"

#include <gtest/gtest.h>

#include "core/clock.h"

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

std::string bar(long long done, long long total, double secs) {
    return printed_by([&] { progress_bar(done, total, mono_now() - secs); });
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

}  // namespace
}  // namespace velkor
