/*
 * Captures standard output and compares it with the exact bytes expected of the program's
 * messages, plain lines, progress bars and relayed adapter text. Output is gathered through
 * printed_by, and bar adds a stopped clock to make the rate predictable. Whether a bar or an
 * adapter line is still open is remembered between calls, and so across captures and tests.
 * Expected texts may therefore begin with a line end that belongs to earlier output, and cases
 * either close their open line or rely on it. The escaping of outside text is checked at the end
 * without any capture.
 */
#include "core/output.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/clock.h"
#include "core/errors.h"

namespace velkor {
namespace {

template <class F>
std::string printed_by(F f) {
    // GoogleTest allows one capture of standard output at a time, so f must not call printed_by
    // itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(Say, EndsEveryLineWithCrLf) {
    // Each LF becomes CR LF whatever stands before it, so an existing CR LF comes out as CR CR LF.
    // The final line end is added even after text that ends in one: "text\n" gives two. The string
    // with a NUL needs its length spelled out, since a literal alone would stop at the NUL.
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

// Draws one bar that started secs before the stopped time and returns its text. With 2.0 the start
// is 998.0 and the elapsed time exactly 2; with -5.0 the start is 1005.0, which lies ahead of the
// clock.
std::string bar(long long done, long long total, double secs) {
    const StoppedClock clock;
    const std::string drawn =
        printed_by([&] { progress_bar(done, total, clock.now() - secs, clock); });
    printed_by([] { end_progress_line(); });  // the next test starts on a line of its own
    return drawn;
}

TEST(ProgressBar, DrawsCellsPercentSizesAndRate) {
    // 10240 of 102400 bytes is 10%, so 3 of the 30 cells are filled, and 10 KB in 2 seconds make
    // 5.0 KB/s.
    EXPECT_EQ(bar(10240, 102400, 2.0),
              "\r  [###...........................]  10%  10 of 100 KB    5.0 KB/s ");
    EXPECT_EQ(bar(102400, 102400, 1.0),
              "\r  [##############################] 100%  100 of 100 KB  100.0 KB/s ");
    // One byte short of the total must not look finished: percent, cells and sizes round down to
    // 99, 29 and 99. The rate is rounded to the nearest tenth instead, so 0.99999 shows as 1.0.
    EXPECT_EQ(bar(102399, 102400, 100.0),
              "\r  [#############################.]  99%  99 of 100 KB    1.0 KB/s ");
    // A transfer that has not taken any time yet has no rate.
    EXPECT_EQ(bar(0, 1000, -5.0), "\r  [..............................]   0%  0 of 0 KB    0.0 KB/s ");
    // Sizes are cut to whole KB, so 1500 bytes read as 1 KB, though the bar is complete.
    EXPECT_EQ(bar(1500, 1500, -5.0), "\r  [##############################] 100%  1 of 1 KB    0.0 KB/s ");
    // A rate too wide for its field is written whole.
    EXPECT_EQ(bar(1024 * 1024 * 1024, 1024 * 1024 * 1024, 1024.0),
              "\r  [##############################] 100%  1048576 of 1048576 KB  1024.0 KB/s ");
}

TEST(ProgressBar, OutOfRangeCountsStillDrawOneBar) {
    for (auto [done, total] : {std::pair<long long, long long>{0, 0}, {5, 0}, {300, 100}, {-50, 100}, {10, -1}}) {
        std::string line = bar(done, total, 1.0);
        ASSERT_EQ(line.substr(0, 4), "\r  [") << done << "/" << total;
        // The four characters of "\r  [" and 30 cells put the bracket at 34, so counts beyond the
        // total or below zero must not change the bar's length.
        EXPECT_EQ(line.find(']'), 34u) << done << "/" << total;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // A total of zero counts as complete. The 40 characters compared are the 4 before the cells,
    // the 30 cells and "] 100%".
    EXPECT_EQ(bar(0, 0, 1.0).substr(0, 40), "\r  [##############################] 100%");
}

TEST(ProgressBar, WhateverComesAfterABarStartsOnANewLine) {
    // The line end before the new text follows the writer: say uses CR LF, print_line and
    // write_stdout use LF. Text that starts with its own line end gets no second one, and a
    // redrawn bar gets none because its CR returns to the line's start.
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
        // " KB/s " is six characters long and closes the bar, so this is the index of the first
        // byte printed after it.
        const size_t end_of_bar = got.find(" KB/s ") + 6;
        EXPECT_EQ(got.substr(end_of_bar, c.out.size()), c.out) << c.what;
        // The redrawn bar is given by its first characters alone, marked by the final '#', so its
        // total length is not compared.
        if (c.out.back() != '#') {
            EXPECT_EQ(got.size(), end_of_bar + c.out.size()) << c.what;
        }
    }
    // The line is ended once; then text goes as it is.
    EXPECT_EQ(printed_by([] {
                  // The expected leading LF ends the bar that the last case above left open, so
                  // that case has to stay last.
                  print_line("a");
                  say("next");
              }),
              "\na\nnext\r\n");
    EXPECT_EQ(printed_by([] { end_progress_line(); }), "");
}

TEST(ProgressBar, AnErrorOnTheExitPathStartsOnANewLine) {
    // The query set before is kept and put back at the end, so that the replacement does not reach
    // later tests.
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
    // The bar's line is ended on standard output while the message goes to standard error, which
    // is why the two are captured apart.
    EXPECT_EQ(out.substr(out.size() - 6), "KB/s \n") << out;
    EXPECT_EQ(err.rfind("Velkor-Console stopped on an unexpected error:\n", 0), 0u) << err;
    // And nothing more when no bar was open.
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed_by([] { exit_status_of([]() -> int { throw PortError("gone"); }); }), "");
    testing::internal::GetCapturedStderr();
    set_window_query(old);
}

// --- the adapter's unfinished line ---

TEST(AdapterOutput, TheProgramsTextAfterAnUnfinishedLineStartsOnANewLine) {
    // After adapter text the line is ended with CR LF for every writer, print_line and
    // write_stdout included, and also before a bar, whose CR would otherwise draw over the
    // adapter's text. Text ending in CR or LF counts as finished. More adapter text simply
    // continues: "LIN" and "E\r\n" make "LINE".
    struct Case {
        const char* what;
        std::string relayed;  // the adapter's text, as the console relays it
        void (*next)();
        std::string out;      // printed after the adapter's text
    } cases[] = {
        {"a note", "LIN", [] { say("[connected again]"); }, "\r\n[connected again]\r\n"},
        {"a prompt", "echoed", [] { write_stdout("Save macros - file name (Enter to cancel): "); },
         "\r\nSave macros - file name (Enter to cancel): "},
        {"a plain line", ">", [] { print_line("Choose another connection (Ctrl+C quits):"); },
         "\r\nChoose another connection (Ctrl+C quits):\n"},
        {"a progress bar", "U", [] { progress_bar(1, 2, mono_now()); }, "\r\n\r  [#"},
        {"a note that starts its own line", "LIN", [] { say("\n[closed]"); }, "\r\n[closed]\r\n"},
        {"an empty line that ends it", "LIN", [] { say(); }, "\r\n"},
        {"after a line end", "line\r\n", [] { say("[connected again]"); }, "[connected again]\r\n"},
        {"after a CR alone", "line\r", [] { say("[connected again]"); }, "[connected again]\r\n"},
        {"after an LF alone", "line\n", [] { write_stdout("File: "); }, "File: "},
        {"the adapter's own text after it", "LIN", [] { relay_adapter_output("E\r\n"); }, "E\r\n"},
    };
    for (const auto& c : cases) {
        const std::string got = printed_by([&] {
            relay_adapter_output(c.relayed);
            c.next();
        });
        EXPECT_EQ(got.substr(0, c.relayed.size()), c.relayed) << c.what;
        // Compares as many bytes as the case lists, so the rest of a bar may follow unchecked.
        EXPECT_EQ(got.substr(c.relayed.size(), c.out.size()), c.out) << c.what;
        printed_by([] { end_progress_line(); });  // the next case starts on a line of its own
    }
    // The line is ended once; then the program's text goes as it is.
    EXPECT_EQ(printed_by([] {
                  relay_adapter_output("LIN");
                  say("one");
                  say("two");
              }),
              "LIN\r\none\r\ntwo\r\n");
}

TEST(AdapterOutput, AnErrorOnTheExitPathStartsOnANewLine) {
    const WindowQuery old = set_window_query([] { return false; });
    testing::internal::CaptureStderr();
    const std::string out = printed_by([] {
        // The exception leaves while "LIN" is still unfinished; the handler has to end that line
        // although nothing else goes to standard output.
        exit_status_of([]() -> int {
            relay_adapter_output("LIN");
            throw PortError("device disconnected");
        });
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "LIN\r\n");
    set_window_query(old);
}

// --- outside text ---

TEST(Visible, ShowsControlCharactersAndStrayBytesAsEscapes) {
    struct Case {
        const char* what;
        std::string text, shown;
    } cases[] = {
        {"plain text", "Velkor Adapter 2", "Velkor Adapter 2"},
        {"ESC, BEL, CR and LF", "a\x1b]0;X\x07\x1b[2J\r\nb", "a\\x1b]0;X\\x07\\x1b[2J\\x0d\\x0ab"},
        {"a tab stays", "a\tb", "a\tb"},
        {"NUL and the other C0 controls", std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
        {"DEL", "\x7f", "\\x7f"},
        {"C1 controls written as UTF-8", "\xc2\x80\xc2\x9b[2J\xc2\x9f", "\\u0080\\u009b[2J\\u009f"},
        {"the same values as single bytes", "\x80\x9b[2J\x9f", "\\x80\\x9b[2J\\x9f"},
        {"other characters beyond ASCII stay", "Caf\xc3\xa9 \xc2\xa0\xef\xbf\xbd \xf0\x9f\x8e\xb9",
         "Caf\xc3\xa9 \xc2\xa0\xef\xbf\xbd \xf0\x9f\x8e\xb9"},
        {"bytes that are no UTF-8", "Caf\xe9!\xff", "Caf\\xe9!\\xff"},
        {"an overlong form and a surrogate", "\xc0\x9b\xed\xa0\x80", "\\xc0\\x9b\\xed\\xa0\\x80"},
        {"a character cut short", "\xe2\x82", "\\xe2\\x82"},
        {"a backslash stays", "C:\\x1b", "C:\\x1b"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        // Escapes consist of printable ASCII and a backslash is not doubled, so a second pass
        // finds nothing to change.
        EXPECT_EQ(visible(c.text), c.shown) << c.what;
        // Shown once more, it stays the same.
        EXPECT_EQ(visible(visible(c.text)), c.shown) << c.what;
    }
}

}  // namespace
}  // namespace velkor
