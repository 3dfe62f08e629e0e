// Random macro files read by read_macro_file and by a plain model of the
// format written apart from it; both must agree on every file.
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/errors.h"
#include "macros/macros.h"
#include "support/byte_text.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

// What the model takes as a blank. It includes all of LINE_ENDS, but not U+200B and U+180E, which
// PIECES brings in and which therefore count as text outside ASCII.
const std::u32string SPACES =
    U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
    U"\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
// More than LF and CR end a line. Tab and 0x1F are blanks that do not, so they stay within their
// line.
const std::u32string LINE_ENDS = U"\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029";

// Needs valid UTF-8, since the length is taken from the lead byte alone and the bytes after it are
// read unchecked. C3 A9 gives n = 2, then 3 from the lead byte, then (3 << 6) | 0x29 = 0xE9.
std::u32string to_u32(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The way back from to_u32, with the length chosen by the size of the code point: U+20AC is below
// 0x10000 and becomes E2 82 AC.
std::string to_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Pairs, or the message.
struct Outcome {
    std::vector<MacroPair> pairs;
    // Empty on success. When it is set there are no pairs, as one bad line refuses the whole file.
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// The format as a model: every code point becomes one character (white space
// a blank, other ASCII itself, the rest 0x80) and the line form is the
// pattern itself, run by Boost.Regex over that.
Outcome model(const std::string& path, const std::string& bytes) {
    // Has to come before to_u32, which relies on valid input.
    if (!is_valid_utf8(bytes)) return {{}, path + " is not a text file"};
    std::u32string text = to_u32(bytes);
    // One byte order mark is dropped, at the very start; any further U+FEFF is ordinary text
    // outside ASCII.
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);

    std::vector<std::u32string> lines;
    std::u32string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (LINE_ENDS.find(text[i]) == std::u32string::npos) {
            line.push_back(text[i]);
            continue;
        }
        lines.push_back(line);
        line.clear();
        // CR LF is one line end. Without this step it would add an empty line and shift the line
        // numbers in the message.
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    }
    // A last line without a line end still counts.
    if (!line.empty()) lines.push_back(line);

    // The value is matched lazily so that trailing blanks fall to the last part of the pattern.
    // The key cannot hold an equals sign, so "a = b = c" gives the key "a" and the value "b = c".
    static const boost::regex form(R"( *([A-Za-z0-9+\-]+) *= *(.*?) *)");
    Outcome out;
    std::vector<size_t> bad;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::u32string& l = lines[n];
        // Holds one char for each code point, so a position found in shape is also the position in
        // l.
        std::string shape;
        for (char32_t c : l)
            shape += SPACES.find(c) != std::u32string::npos ? ' ' : c < 0x80 ? static_cast<char>(c) : '\x80';
        size_t first = shape.find_first_not_of(' ');
        // Blank lines and comments are skipped but still counted in the line numbers.
        if (first == std::string::npos || shape[first] == '#') continue;
        boost::smatch m;
        bool good = boost::regex_match(shape, m, form);
        std::u32string value;
        if (good) {
            // Taken from the line itself, where a tab is still a tab: "F1 =\tx" gives "x", but "F1
            // = a\tb" fits the pattern and is then refused, because 9 is below 32.
            value = l.substr(m.position(2), m.length(2));
            for (char32_t c : value) good = good && c >= 32 && c <= 126;
        }
        if (!good) {
            bad.push_back(n + 1);
            continue;
        }
        out.pairs.emplace_back(m[1].str(), to_utf8(value));
    }
    if (bad.empty()) return out;
    std::string msg = path + ": line" + (bad.size() > 1 ? "s " : " ");
    for (size_t k = 0; k < bad.size() && k < 10; ++k) msg += (k ? ", " : "") + std::to_string(bad[k]);
    return {{}, msg + " not understood (expected  KEY = text,  plain ASCII)"};
}

// Catches UserError alone; another exception from the reader makes the test fail.
Outcome actual(const std::string& path) {
    try {
        return {read_macro_file(path), ""};
    } catch (const UserError& e) {
        return {{}, e.what()};
    }
}

// Pieces that macro files are made of, the awkward ones among them.
const std::vector<std::string> PIECES = {
    "F1", "F12", "shift+f2", "Ctrl-A", "a", "Z", "9", "+", "-", "_", " ", "  ", "=", "==", "\t", "#", "# c",
    "hello world", "~", "!", "\n", "\n", "\r", "\r\n", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x1f",
    std::string(1, '\0'), "\x7f", "\x1b", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
    "\xe2\x80\x8a", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80", "\xef\xbb\xbf", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe1\xa0\x8e",
};
// None of these is valid UTF-8: a byte that cannot occur, an overlong form, a surrogate, a cut
// sequence, a lone continuation byte and a value above U+10FFFF.
const std::vector<std::string> BROKEN = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\x80", "\xf4\x90\x80\x80"};

TEST(ReadMacroFileFuzz, AgreesWithTheModelOnRandomFiles) {
    test::ScratchFolder dir;
    const std::string path = (dir / "fuzz.txt").string();
    // A fixed seed repeats the same files on each run with the same standard library.
    std::mt19937 rng(20240611);
    // Gives 0 to n - 1, so n must be at least 1; with 0 the bound would wrap round.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 4000; ++round) {
        std::string content;
        if (round % 3 == 0) {
            // Raw bytes now and then, mostly ASCII.
            size_t len = pick(48);
            // Seven bytes in eight are drawn from ASCII and the rest from all 256 values, so about
            // one in 16 is above 127 and many short files remain valid text.
            for (size_t i = 0; i < len; ++i)
                content += static_cast<char>(pick(8) ? pick(128) : pick(256));
        } else {
            if (pick(10) == 0) content += "\xef\xbb\xbf";
            size_t count = pick(40);
            for (size_t i = 0; i < count; ++i) content += PIECES[pick(PIECES.size())];
            // Kept rare, because one broken sequence turns the whole outcome into "is not a text
            // file" and hides the rest. The + 1 allows the end as a place and keeps pick valid for
            // empty content.
            if (pick(25) == 0) content.insert(pick(content.size() + 1), BROKEN[pick(BROKEN.size())]);
        }
        test::write_file(path, content);
        const Outcome want = model(path, content);
        const Outcome got = actual(path);
        // Stops at the first difference and prints the round and the escaped bytes, enough to
        // rebuild the file.
        ASSERT_EQ(got.error, want.error) << "round " << round << ": " << test::escape_bytes(content);
        ASSERT_EQ(got.pairs, want.pairs) << "round " << round << ": " << test::escape_bytes(content);
    }
}

}  // namespace
}  // namespace velkor
