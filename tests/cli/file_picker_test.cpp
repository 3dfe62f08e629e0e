// The file pickers' AppleScript commands and the typed path.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/file_picker_impl.h"

namespace velkor {
namespace {

// Pins down the text the pickers build and parse, without starting any program. Strings are first
// escaped for AppleScript, then set into the open and save commands, where the type and location
// clauses appear only under certain conditions. The typed path is the last resort and is cleaned
// of blanks and quotes. The larger tests run tables of cases through one function, so a new rule
// usually means a new row.
TEST(AppleScriptText, QuotesBackslashesThenDoubleQuotesOnly) {
    EXPECT_EQ(_applescript_text("plain"), "\"plain\"");
    EXPECT_EQ(_applescript_text("say \"hi\" \\ there"), "\"say \\\"hi\\\" \\\\ there\"");
    // Shows why the order matters. Backslash and quote become four characters between the outer
    // quotes. Escaping the quote first would double its new backslash too, giving four backslashes
    // and a bare quote that ends the string early.
    EXPECT_EQ(_applescript_text("\\\""), "\"\\\\\\\"\"");
    // Newlines and non-ASCII letters pass through unchanged.
    EXPECT_EQ(_applescript_text("line\nend é"), "\"line\nend é\"");
    EXPECT_EQ(_applescript_text(""), "\"\"");
}

// The clause needs both the only_listed flag and at least one "*.ext" glob in the first pair;
// later pairs are ignored.
TEST(MacosCommands, TypeClauseOnlyForListedExtensionsOfTheFirstPair) {
    const std::vector<PatternPair> firmware = {{"Firmware update package", "*.vfw"}};
    const std::vector<PatternPair> text = {{"Text", "*.txt *.bas *.s *.asm"}, {"All files", "*"}};
    struct Case {
        std::vector<PatternPair> patterns;
        bool only_listed;
        std::string expected;
    };
    // In the "Odd" row the globs split at blanks and tabs into "*.", "x.y", "*.tar.gz" and "*".
    // Just the third has a "*." followed by an extension, and everything after that prefix is
    // kept, giving "tar.gz". When no extension is left, as with "*" alone, the whole clause is
    // dropped instead of listing an empty set.
    const Case cases[] = {
        {firmware, true, "choose file with prompt \"T\" of type {\"vfw\"}"},
        {firmware, false, "choose file with prompt \"T\""},
        {text, false, "choose file with prompt \"T\""},
        {text, true, "choose file with prompt \"T\" of type {\"txt\", \"bas\", \"s\", \"asm\"}"},
        {{{"All", "*"}}, true, "choose file with prompt \"T\""},
        {{{"Odd", "  *.  x.y *.tar.gz\t*"}, {"Text", "*.txt"}}, true, "choose file with prompt \"T\" of type {\"tar.gz\"}"},
        {{}, true, "choose file with prompt \"T\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_macos_open_command("T", c.patterns, std::nullopt, c.only_listed), c.expected);
    }
    EXPECT_EQ(_macos_open_command("Firmware update", firmware, std::nullopt, true),
              "choose file with prompt \"Firmware update\" of type {\"vfw\"}");
}

TEST(MacosCommands, DefaultLocationOnlyForAFolderThatExists) {
    const std::string dir = std::filesystem::temp_directory_path().string();
    const std::string missing = dir + "/velkor-no-such-folder-here";
    const std::vector<PatternPair> none;
    // The expected text is built with _applescript_text because the temporary folder differs
    // between machines and might need escaping.
    EXPECT_EQ(_macos_open_command("Load macros", none, dir, false),
              "choose file with prompt \"Load macros\" default location (POSIX file " + _applescript_text(dir) + ")");
    // A missing or empty folder is dropped silently, and the command stays valid without the
    // clause.
    EXPECT_EQ(_macos_open_command("Load macros", none, missing, false), "choose file with prompt \"Load macros\"");
    EXPECT_EQ(_macos_open_command("Load macros", none, std::string(), false), "choose file with prompt \"Load macros\"");
    EXPECT_EQ(_macos_save_command("Save macros", "apple2_macros.txt", std::nullopt),
              "choose file name with prompt \"Save macros\" default name \"apple2_macros.txt\"");
    EXPECT_EQ(_macos_save_command("Save \"my\" macros", "a.txt", dir),
              "choose file name with prompt \"Save \\\"my\\\" macros\" default name \"a.txt\" default location "
              "(POSIX file " +
                  _applescript_text(dir) + ")");
}

TEST(TypedPath, BlanksThenDoubleThenSingleQuotesComeOff) {
    struct Case {
        std::string typed;
        std::optional<std::string> expected;
    };
    // The three steps run once each, in order. Blanks inside quotes therefore survive, as in "
    // /tmp/x ", and double quotes inside single ones stay, since the double-quote step has already
    // passed. Quotes come off as runs, not matched pairs: '/tmp/it'' loses both at its end. If
    // nothing is left, the result is nullopt.
    const Case cases[] = {
        {"/tmp/a.txt", "/tmp/a.txt"},
        {"   \"/tmp/my file.txt\"  ", "/tmp/my file.txt"},
        {"\" /tmp/x \"", " /tmp/x "},
        {"'/tmp/it''", "/tmp/it"},
        {"\"'/tmp/both'\"", "/tmp/both"},
        {"'\"/tmp/odd\"'", "\"/tmp/odd\""},
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"''\"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        auto ask = [&](const std::string& q) {
            asked.push_back(q);
            return c.typed;
        };
        EXPECT_EQ(_typed_path(ask, "Load macros - file (Enter to cancel): "), c.expected) << c.typed;
        // Exactly one question per call: an empty answer cancels and is not asked again.
        EXPECT_EQ(asked, std::vector<std::string>{"Load macros - file (Enter to cancel): "});
    }
}

}  // namespace
}  // namespace velkor
