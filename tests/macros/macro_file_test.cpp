/*
 * Checks how macro files are read and written: which lines are accepted, how refused lines are
 * numbered in the message, and what a saved file holds. read_outcome folds both results of
 * read_macro_file, pairs or message, into one Outcome, while ok, bad and not_text build the
 * expected ones for the table of cases. The later tests take the system errors, the line pattern
 * on its own, the header text, and a round trip through write_macro_file and back.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <cerrno>
#include <optional>

#include "core/errors.h"
#include "macros/macro_file.h"
#include "macros/macros.h"
#include "support/scratch_folder.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

using test::ScratchFolder;
using test::write_file;

const std::string ENDING = " not understood (expected  KEY = text,  plain ASCII)";

// What reading the file gives: its pairs, or the message (with "{P}" for the path).
struct Outcome {
    std::vector<MacroPair> pairs;
    std::string error;
};

// Catches UserError alone; another exception escapes and fails the test. After a refusal the pairs
// are still empty, because the assignment never took place, so a refused file must also match an
// empty list.
Outcome read_outcome(const std::string& path) {
    Outcome o;
    try {
        o.pairs = read_macro_file(path);
    } catch (const UserError& e) {
        o.error = e.what();
        // The path is known only at run time. Putting "{P}" in place of its first occurrence lets
        // the expected messages be fixed text, such as "{P} is not a text file".
        size_t at = o.error.find(path);
        if (at != std::string::npos) o.error.replace(at, path.size(), "{P}");
    }
    return o;
}

Outcome ok(std::vector<MacroPair> pairs) { return {std::move(pairs), ""}; }
Outcome bad(const std::string& lines) { return {{}, "{P}: " + lines + ENDING}; }
Outcome not_text() { return {{}, "{P} is not a text file"}; }

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct Case {
    // Printed when a row fails; the loop gives no other hint of which row it was.
    const char* what;
    // A std::string and not a C string, because one row holds a NUL byte, which would end a C
    // string early.
    std::string content;
    Outcome expected;
};

TEST(ReadMacroFile, AcceptsMacroLinesAndRefusesEverythingElse) {
    // Some literals are split, as in "\xa0" "b", because a hexadecimal escape takes in every
    // hexadecimal digit that follows: joined, "\xa0b" would be one escape. The NUL row passes its
    // length, 8, since the constructor without a length would stop at the NUL.
    const Case cases[] = {
        {"empty file", "", ok({})},
        {"blank and comment lines only", "# only\n\n   \n\t# indented\n \xc2\xa0\n", ok({})},
        {"plain line", "F1=hello", ok({{"F1", "hello"}})},
        {"blanks around everything", "  F1 \t=  hello \t ", ok({{"F1", "hello"}})},
        {"empty text", "F1 =\nF2=   \n", ok({{"F1", ""}, {"F2", ""}})},
        {"further equals signs", "F1 = a=b", ok({{"F1", "a=b"}})},
        {"inner spaces kept", "F1 =  a  b  ", ok({{"F1", "a  b"}})},
        {"letter case kept", "shift+f1 = x\nCtrl-Alt+F12=RUN", ok({{"shift+f1", "x"}, {"Ctrl-Alt+F12", "RUN"}})},
        {"a key twice", "F1 = a\nF1 = b", ok({{"F1", "a"}, {"F1", "b"}})},
        {"all printable ASCII", "K = ~ !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}",
         ok({{"K", "~ !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}"}})},
        {"text that starts with #", "F1 = # x", ok({{"F1", "# x"}})},
        {"comments", "#F1 = x\n   # F2 = y\n\xe3\x80\x80# z\nF3 = # x", ok({{"F3", "# x"}})},
        {"blank inside the key", "F 1 = x", bad("line 1")},
        {"no key", " = x", bad("line 1")},
        {"no equals sign", "F1: x", bad("line 1")},
        {"underscore in the key", "F_1 = x", bad("line 1")},
        {"text before the key", "x F1 = y", bad("line 1")},
        {"tab inside the text", "F1 = a\tb", bad("line 1")},
        {"tabs around are trimmed", "\tF1\t=\tab\t", ok({{"F1", "ab"}})},
        {"NO-BREAK SPACE trimmed", "F1 = hello\xc2\xa0", ok({{"F1", "hello"}})},
        {"NO-BREAK SPACE inside", "F1 = a\xc2\xa0" "b", bad("line 1")},
        {"unicode spaces around", "\xc2\xa0" "F1\xe3\x80\x80=\xe2\x80\x83x\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80",
         ok({{"F1", "x"}})},
        {"U+001F is space, not a line end", "F1 = a\x1f", ok({{"F1", "a"}})},
        {"U+001F inside the text", "F1 = a\x1f" "b", bad("line 1")},
        {"accented letter", "F1 = caf\xc3\xa9", bad("line 1")},
        {"accented key", "\xc3\xa9 = x", bad("line 1")},
        {"zero-width space is no space", "F1 = x\xe2\x80\x8b", bad("line 1")},
        {"zero-width space before the key", "\xe2\x80\x8b" "F1 = x", bad("line 1")},
        {"DEL in the text", "F1 = a\x7f", bad("line 1")},
        {"NUL in the text", std::string("F1 = a\0b", 8), bad("line 1")},
        {"CR LF ends", "F1 = a\r\nF2 = b\r\n", ok({{"F1", "a"}, {"F2", "b"}})},
        {"CR ends", "F1 = a\rF2 = b\r", ok({{"F1", "a"}, {"F2", "b"}})},
        {"form feed cuts a line", "F1 = a\fF2 = b", ok({{"F1", "a"}, {"F2", "b"}})},
        {"form feed makes a second numbered line", "F1 = a\fb", bad("line 2")},
        {"every separator",
         "A=1\nB=2\r\nC=3\rD=4\vE=5\fF=6\x1cG=7\x1dH=8\x1eI=9\xc2\x85J=10\xe2\x80\xa8K=11\xe2\x80\xa9L=12",
         ok({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}, {"G", "7"},
             {"H", "8"}, {"I", "9"}, {"J", "10"}, {"K", "11"}, {"L", "12"}})},
        {"a separator at the end starts no line", "bad\n", bad("line 1")},
        {"blank lines count", "\n\n\nbad", bad("line 4")},
        {"CR LF is one line end", "\r\n\r\nbad", bad("line 3")},
        {"LF then CR are two", "\n\rbad", bad("line 3")},
        {"rare separators count as lines", "\x1c\xc2\x85\xe2\x80\xa8" "bad\xe2\x80\xa9", bad("line 4")},
        {"byte order mark skipped", "\xef\xbb\xbf" "F1 = x", ok({{"F1", "x"}})},
        {"byte order mark later is a character", "F1 = x\n\xef\xbb\xbf" "F2 = y", bad("line 2")},
        {"two byte order marks", "\xef\xbb\xbf\xef\xbb\xbf" "F1 = x", bad("line 1")},
        {"one bad line, singular", "# c\n\nF1=a\nF2=b\nnope\n", bad("line 5")},
        {"two bad lines, plural", "x\ny", bad("lines 1, 2")},
        {"twelve bad lines list ten", "F1=a\n" + repeat("bad\n", 12),
         bad("lines 2, 3, 4, 5, 6, 7, 8, 9, 10, 11")},
        {"a bad line refuses the good ones", "F1 = a\nF2 = caf\xc3\xa9\nF3 = c", bad("line 2")},
        {"0xFF in a comment", "# \xff\nF1 = x", not_text()},
        {"overlong form", "F1 = \xc0\xaf", not_text()},
        {"surrogate", "F1 = \xed\xa0\x80", not_text()},
        {"cut-off sequence at the end", "F1 = x\xe2\x82", not_text()},
        {"Latin-1 text", "F1 = caf\xe9", not_text()},
    };
    ScratchFolder dir;
    const std::string path = (dir / "macros.txt").string();
    for (const auto& c : cases) {
        // Every row uses the same path, so this must replace what the row before left there.
        write_file(path, c.content);
        Outcome got = read_outcome(path);
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(got.error, c.expected.error) << c.what;
        EXPECT_EQ(got.pairs, c.expected.pairs) << c.what;
    }
}

TEST(ReadMacroFile, HundredsOfBadLinesNameTheFirstTenInThePlural) {
    ScratchFolder dir;
    const std::string path = (dir / "many.txt").string();
    std::string content;
    // Odd lines hold an accented letter and are refused, even lines are comments. That makes 200
    // bad lines, of which the first ten are 1, 3, 5 and so on up to 19.
    for (int i = 1; i <= 400; ++i) content += (i % 2 ? "F1 = \xc3\xa9\n" : "# fine\n");
    write_file(path, content);
    EXPECT_EQ(read_outcome(path).error, bad("lines 1, 3, 5, 7, 9, 11, 13, 15, 17, 19").error);
}

TEST(ReadMacroFile, ReportsFilesThatCannotBeReadWithTheSystemsText) {
    ScratchFolder dir;
    const std::string missing = (dir / "missing.txt").string();
    // The expected text is asked of the C++ library, so the test holds whatever wording the
    // platform uses for ENOENT.
    EXPECT_EQ(test::user_error_of([&] { read_macro_file(missing); }),
              "Can't read " + missing + ": " + std::generic_category().message(ENOENT));
    // The path is shown as it was given, a folder included.
    const std::string folder = dir.path().string();
    // On POSIX systems a folder can be opened for reading and fails only when it is read, so this
    // error comes from a later step than the missing file's.
    EXPECT_EQ(test::user_error_of([&] { read_macro_file(folder); }),
              "Can't read " + folder + ": " + std::generic_category().message(EISDIR));
}

TEST(MacroLine, MatchesListingLinesWhateverTheirText) {
    // The listing is not held to plain ASCII: the line form alone decides.
    auto m = MACRO_LINE.match("  F2 = caf\xef\xbf\xbd \x0b");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->key, "F2");
    EXPECT_EQ(m->text, "caf\xef\xbf\xbd");
    // The listing's own frame lines have no equals sign, which keeps them from passing for macros;
    // "=x" fails for want of a key.
    EXPECT_FALSE(MACRO_LINE.match("[macros: 2 defined]"));
    EXPECT_FALSE(MACRO_LINE.match("[end of macros]"));
    EXPECT_FALSE(MACRO_LINE.match(""));
    EXPECT_FALSE(MACRO_LINE.match("=x"));
}

TEST(MacroFileText, HasTheHeaderAndLfLineEnds) {
    // The lines go through untouched, the leading blanks and the tight "=" of "  F2=x" included.
    // The time is an argument, so the whole text can be compared.
    EXPECT_EQ(macro_file_text({"F1 = hello", "  F2=x"}, "2024-01-02 03:04"),
              "# Velkor Adapter macros, saved 2024-01-02 03:04\n"
              "# One per line:  KEY = what it types.  Load it with F7 in\n"
              "# Velkor Console (it asks whether to delete the others first).\n"
              "F1 = hello\n"
              "  F2=x\n");
}

TEST(WriteMacroFile, WritesTheLocalTimeAndReadsBackAsItsMacroLines) {
    ScratchFolder dir;
    const std::string path = (dir / "saved.txt").string();
    write_macro_file(path, {"F1 = hello", "  F2=x", "F3 ="});
    const std::string text = test::read_file(path);
    // Here the time is the current one, so only its form is checked; \A ties the match to the very
    // start of the file.
    EXPECT_TRUE(boost::regex_search(
        text, boost::regex(R"(\A# Velkor Adapter macros, saved [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n)")))
        << text;
    // A stream in text mode on Windows would turn each LF into CR LF, which this would catch.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The header must drop out as comments: its second line holds "KEY =" and would be refused
    // without the "#". "F3 =" comes back with an empty text.
    EXPECT_EQ(read_macro_file(path), (std::vector<MacroPair>{{"F1", "hello"}, {"F2", "x"}, {"F3", ""}}));
}

}  // namespace
}  // namespace velkor
