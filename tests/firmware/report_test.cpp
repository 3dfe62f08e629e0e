/*
 * Checks how a firmware report is pulled out of an adapter's answer and turned into a version, a
 * board and a clock, or into an error the user can act on. The first tests hand text straight to
 * the parser; the last ones run adapter_info against a fake port, so they also cover the bytes
 * sent and a link that drops. Three outcomes are kept apart throughout: a report, an answer
 * without a report (an empty result, no error), and a UserError for silence or for another
 * product's adapter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "firmware/fake_adapter.h"
#include "firmware/report.h"
#include "support/fake_port.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

const std::string ANOTHER_PREFIX = "This connection reaches a ";
const std::string NO_ANSWER =
    "The adapter didn't answer.  Press F5 to try again; if it keeps happening,\npress F3 to reconnect.";

// Drops the parsed result and keeps only the message. When nothing is thrown the helper yields
// "<no error>", which NoReport relies on.
std::string error_of(const std::string& text) {
    return test::user_error_of([&] { read_report(text); });
}

TEST(ReportProduct, TellsProductsByBoard) {
    // A missing board field means Velkor, but an empty one matches no product. Matching is
    // case-sensitive and covers the whole text: "v3" is Brindle, "v3x" and " Pico" are nothing.
    // The twenty digits after "v" exceed a long long, so the suffix can't be read as such a
    // number.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, "Velkor"},
        {"v3", "Brindle"},
        {"bench1", "Brindle"},
        {"v12345678901234567890", "Brindle"},
        {"Pico 2 W (rev B)", "Tessamin"},
        {"Pico", "Tessamin"},
        {"v3x", std::nullopt},
        {"V3", std::nullopt},
        {"v", std::nullopt},
        {"bench", std::nullopt},
        {"pico", std::nullopt},
        {" Pico", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [board, product] : cases) {
        SCOPED_TRACE(board.value_or("<none>"));
        EXPECT_EQ(report_product(board), product);
    }
}

TEST(ReadReport, FindsTheReport) {
    struct Case {
        std::string text;
        std::string version;
        std::optional<std::string> board;
        std::string clock;
    };
    // Boards here are absent or unknown to report_product, since a board of another product would
    // throw instead of returning a report. The clock stays text, so a number too big for an
    // integer comes through unchanged.
    const std::vector<Case> cases = {
        {"D\r\nFirmware 0.9.5\r\nClock: 192 MHz\r\n>", "0.9.5", std::nullopt, "192"},
        {"Firmware 0.9.7-beta_2 Clock: 133 MHz", "0.9.7-beta_2", std::nullopt, "133"},
        {"Firmware 1.0 Board: v3x Clock: 120 MHz", "1.0", "v3x", "120"},
        {"Firmware 1.0 Board: pico Clock: 120 MHz", "1.0", "pico", "120"},
        {"Firmware 1.0\r\nBoard: V3\r\nClock: 120 MHz", "1.0", "V3", "120"},
        // The shortest board text that is followed by "Clock: <n> MHz".
        {"Firmware 1 Board: a b  Clock: x  Clock: 7 MHz", "1", "a b  Clock: x", "7"},
        {"Firmware 1 Board:   Clock: 5 MHz", "1", " ", "5"},
        // A CR inside the board's line belongs to the board.
        {"Firmware 1 Board: a\rb Clock: 5 MHz", "1", "a\rb", "5"},
        // Two reports: the first counts.
        {"Firmware 1.1 Clock: 120 MHz\r\nFirmware 2.2 Clock: 192 MHz", "1.1", std::nullopt, "120"},
        // Invalid UTF-8 elsewhere does not matter (decoded before).
        {"\xEF\xBF\xBD junk Firmware 3 Clock: 192 MHz \xEF\xBF\xBD", "3", std::nullopt, "192"},
        {"Firmware 9 Clock: 99999999999999999999999 MHz", "9", std::nullopt, "99999999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = read_report(c.text);
        // Stops this test when there is no report, because the lines below dereference it.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->version, c.version);
        EXPECT_EQ(m->board, c.board);
        EXPECT_EQ(m->clock, c.clock);
    }
}

TEST(ReadReport, NoReport) {
    // Something came but no report: firmware without the D command.
    for (std::string text : {"D\r\n?\r\n>", "Unknown command\r\n", "Firmware 0.9.5\r\nUptime: 3\r\nClock: 192 MHz",
                             "Firmware x Clock: 192 MHz", "Firmware 1 Clock: 192MHz", "Firmware 1 Board: a\nb Clock: 5 MHz"}) {
        SCOPED_TRACE(text);
        // No error and an empty result together mean "answered, but without a report". A line
        // between version and clock, a missing blank before MHz or an LF inside the board is
        // enough to cause it.
        EXPECT_EQ(error_of(text), "<no error>");
        EXPECT_FALSE(read_report(text));
    }
    // Nothing, or only the echo and the prompt.
    for (std::string text : {"", "D\r\n>", " \t\r\n\v\f>DD>", "D"}) {
        SCOPED_TRACE(text);
        // Blanks, "D" and ">" count as silence in any order and number, not just as one exact
        // echo.
        EXPECT_EQ(error_of(text), NO_ANSWER);
    }
}

TEST(ReadReport, AnotherProductIsRefused) {
    EXPECT_EQ(error_of("Firmware 0.9.7 Board: Pico 2 W (rev B) Clock: 192 MHz"),
              "This connection reaches a Tessamin Adapter (firmware 0.9.7), not a\n"
              "Velkor Adapter.  Press F3 and choose the Velkor Adapter.");
    EXPECT_EQ(error_of("\r\nFirmware 2.0\r\nBoard: bench1\r\nClock: 120 MHz\r\n"),
              "This connection reaches a Brindle Adapter (firmware 2.0), not a\n"
              "Velkor Adapter.  Press F3 and choose the Velkor Adapter.");
}

TEST(ReadReport, LongLinesStayLinear) {
    // A board field followed by a long run of blanks and no clock, many times
    // over: a plain lazy pattern gives up on this (or takes minutes).
    std::string line = "Firmware 1 Board: x" + std::string(40000, ' ') + "y\n";
    // The LF ends each of the first two candidates, so the search has to move on to the third. Its
    // board is "v7x" because "v7" would be refused as a Brindle.
    std::string text = line + line + "Firmware 2.0 Board: v7x" + std::string(40000, ' ') + "Clock: 192 MHz";
    auto m = read_report(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "2.0");
    EXPECT_EQ(m->board, "v7x");
    EXPECT_EQ(m->clock, "192");
}

// --- adapter_info over a scripted port ---

struct InfoCase {
    std::string answer;
    std::optional<std::string> version;
    std::optional<long long> clock;
    // Empty when no error is expected; otherwise version and clock are not compared.
    std::string error;
};

TEST(AdapterInfo, AsksAndReads) {
    const std::vector<InfoCase> cases = {
        {"D\r\nFirmware 0.9.5\r\nClock: 192 MHz\r\n>", "0.9.5", 192, ""},
        {"D\r\nFirmware 0.9.8 Board: v3x Clock: 133 MHz\r\n>", "0.9.8", 133, ""},
        {"D\r\n?\r\n>", std::nullopt, std::nullopt, ""},
        {"D\r\n>", std::nullopt, std::nullopt, NO_ANSWER},
        {"", std::nullopt, std::nullopt, NO_ANSWER},
        {"Firmware 1 Clock: 99999999999999999999999 MHz", "1", 9223372036854775807LL, ""},
        {"D\r\nFirmware 0.9.7 Board: Pico 2 W (rev B) Clock: 192 MHz\r\n>", std::nullopt, std::nullopt,
         "This connection reaches a Tessamin Adapter (firmware 0.9.7), not a\n"
         "Velkor Adapter.  Press F3 and choose the Velkor Adapter."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto port = std::make_shared<test::FakePort>();
        test::FakeAdapter adapter(port);
        adapter.d_answer = c.answer;
        port->feed("stale bytes");  // dropped by the trip to the prompt
        try {
            auto [version, clock] = adapter_info(*port);
            // Reached only when nothing was thrown, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(version, c.version);
            // A clock too big for long long is held at its maximum, 9223372036854775807.
            EXPECT_EQ(clock, c.clock);
        } catch (const UserError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // The literal is split because D is a hex digit: "\x15D" would be read as a single escape.
        // Standing after the try block, this check also covers the cases that throw.
        EXPECT_EQ(port->written(), "\x1d\x1b\x15" "D\r");
        EXPECT_GE(port->resets(), 1);
    }
}

TEST(AdapterInfo, LostLinkWhileAnswering) {
    auto port = std::make_shared<test::FakePort>();
    port->on_write([](const Bytes& data, test::FakePort& p) {
        // Cuts the link only once the request itself is written, so the bytes before it still go
        // out. The comparison needs "D\r" to arrive as one write.
        if (data == "D\r") p.lose_link("device disconnected");
    });
    // The collecting stops quietly; nothing came, so the adapter did not answer.
    EXPECT_EQ(test::user_error_of([&] { adapter_info(*port); }), NO_ANSWER);
}

TEST(AdapterInfo, PortErrorWhileWritingPasses) {
    auto port = std::make_shared<test::FakePort>();
    // Here the link is gone before the first write, so the PortError reaches the caller instead of
    // becoming the "didn't answer" message.
    port->lose_link("device disconnected");
    EXPECT_THROW(adapter_info(*port), PortError);
}

}  // namespace
}  // namespace velkor
