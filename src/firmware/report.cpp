#include "firmware/report.h"

#include <limits>
#include <stdexcept>

#include <boost/regex.hpp>

#include "core/bytes.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/replies.h"

namespace velkor {

namespace {

// The D report: "Firmware <version>", an optional "Board: <text>" and
// "Clock: <n> MHz", separated by white space (line breaks included).
//
// The board is the shortest text within its line that is followed by white
// space and "Clock: ". Written as "one character, or the shortest run ending
// in a non-blank", which picks the same text as a plain lazy ".+?" would: a
// shortest candidate never ends in a blank unless it is one character long.
// The plain form backtracks over every blank of a long line for every
// candidate end and grows with the square of the line; this one stays linear.
// "[^\n]" rather than "." because Boost's dot also refuses CR and FF, and
// board texts end where the line ends, not earlier.
const boost::regex REPORT_RE(
    R"(Firmware (\d[\w.\-]*)\s+(?:Board: ([^\n](?:[^\n]*?\S)??)\s+)?Clock: (\d+) MHz)",
    boost::regex::perl);

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_own_product(const std::string& product) {
    for (auto name : GREETING_NAMES)
        if (product == name) return true;
    return false;
}

// Decimal digits to a number; a clock too large to hold becomes the largest
// value (no real clock comes near it, and the callers treat it as unknown).
long long to_clock(const std::string& digits) {
    constexpr long long top = std::numeric_limits<long long>::max();
    long long v = 0;
    for (char c : digits) {
        int d = c - '0';
        if (v > (top - d) / 10) return top;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<std::string> report_product(const std::optional<std::string>& board) {
    if (!board) return std::string(GREETING_NAMES[0]);
    std::string_view b = *board;
    if ((b.size() > 1 && b[0] == 'v' && all_digits(b.substr(1))) ||
        (b.size() > 5 && b.substr(0, 5) == "bench" && all_digits(b.substr(5))))
        return std::string("Brindle");
    if (b.substr(0, 4) == "Pico") return std::string("Tessamin");
    return std::nullopt;
}

std::optional<ReportMatch> read_report(const std::string& text) {
    boost::smatch m;
    bool found = false;
    try {
        found = boost::regex_search(text, m, REPORT_RE);
    } catch (const std::runtime_error&) {
        // The matcher gives up on input it would need too long for; such an
        // answer holds no report that can be trusted.
        found = false;
    }
    if (found) {
        ReportMatch r;
        r.version = m[1].str();
        if (m[2].matched) r.board = m[2].str();
        r.clock = m[3].str();
        auto product = report_product(r.board);
        if (product && !is_own_product(*product)) {
            const std::string own(GREETING_NAMES[0]);
            throw UserError("This connection reaches a " + *product + " Adapter (firmware " + visible(r.version) +
                            "), not a\n" + own + " Adapter.  Press F3 and choose the " + own + " Adapter.");
        }
        return r;
    }
    for (char c : text) {
        if (!is_blank(c) && c != '>' && c != 'D') return std::nullopt;
    }
    throw UserError(
        "The adapter didn't answer.  Press F5 to try again; if it keeps happening,\n"
        "press F3 to reconnect.");
}

std::pair<std::optional<std::string>, std::optional<long long>> adapter_info(Port& ser) {
    to_menu(ser);
    ser.write("D\r");
    Bytes answer = read_until_quiet(ser, 0.6, 4.0);
    auto m = read_report(decode_utf8(answer));
    if (!m) return {std::nullopt, std::nullopt};
    return {m->version, to_clock(m->clock)};
}

}  // namespace velkor
