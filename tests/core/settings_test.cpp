#include "core/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/user_files.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

class SettingsFile : public testing::Test {
protected:
    void SetUp() override { set_config_path(file()); }
    void TearDown() override { set_config_path(dir.path() / "gone" / ".velkor-console.json"); }
    std::filesystem::path file() const { return dir / ".velkor-console.json"; }

    test::ScratchFolder dir;
};

TEST_F(SettingsFile, RoundTripKeepsUnknownKeysInOrderAndWritesPureAscii) {
    test::write_file(file(),
                     "{\"zeta\": [1, 2.5, {\"nested\": null}], \"port\": \"COM3\", \"alpha\": true, "
                     "\"update_url\": \"\"}");
    Settings cfg = load_config();
    cfg["port"] = "/dev/ttyACM0";
    // A folder with letters beyond ASCII, one of them beyond the first 65536 characters.
    cfg["macro_dir"] = "/home/Jos\xC3\xA9/Makros \xE2\x80\x94 \xF0\x9F\x93\x81";
    save_config(cfg);

    EXPECT_EQ(test::read_file(file()),
              "{\n"
              "  \"zeta\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    {\n"
              "      \"nested\": null\n"
              "    }\n"
              "  ],\n"
              "  \"port\": \"/dev/ttyACM0\",\n"
              "  \"alpha\": true,\n"
              "  \"update_url\": \"\",\n"
              "  \"macro_dir\": \"/home/Jos\\u00e9/Makros \\u2014 \\ud83d\\udcc1\"\n"
              "}");
    Settings back = load_config();
    EXPECT_EQ(back, cfg);
    EXPECT_EQ(setting_text(back, "macro_dir"), "/home/Jos\xC3\xA9/Makros \xE2\x80\x94 \xF0\x9F\x93\x81");
}

TEST_F(SettingsFile, AnEmptyObjectIsWrittenAsTwoBraces) {
    save_config(Settings::object());
    EXPECT_EQ(test::read_file(file()), "{}");
    EXPECT_EQ(load_config(), Settings::object());
}

TEST_F(SettingsFile, WhatCannotBeReadAsAnObjectCountsAsEmptySettings) {
    const std::string cases[] = {
        "",
        "not json",
        "{\"port\": \"COM3\"",         // cut short
        "{\"port\": \"COM3\"} extra",  // more after the value
        "[\"COM3\"]",
        "\"COM3\"",
        "null",
        "42",
        "{\"port\": \"caf\xE9\"}",  // not UTF-8
        "{\"port\": NaN}",
    };
    for (const auto& text : cases) {
        test::write_file(file(), text);
        EXPECT_EQ(load_config(), Settings::object()) << testing::PrintToString(text);
    }
    std::filesystem::remove(file());
    EXPECT_EQ(load_config(), Settings::object());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

std::vector<std::string> g_notices;
void collect_notice(std::string_view text) { g_notices.emplace_back(text); }

// The lines save_config prints, gathered for one test that starts as a new run would.
class SettingsNotices {
public:
    SettingsNotices() {
        reset_settings_notice_for_tests();
        g_notices.clear();
    }
    const std::vector<std::string>& lines() const { return g_notices; }

private:
    SettingsPrinterScope printer_{collect_notice};
};

TEST_F(SettingsFile, AFileThatIsNotSettingsIsKeptBesideBeforeTheNextSaveReplacesIt) {
    SettingsNotices notices;
    const std::filesystem::path kept = dir / ".velkor-console.json.broken";
    const std::string cases[] = {
        "{\n  \"port\": \"COM3\",\n  \"macro_dir\": \"/home/a\",\n}",  // a hand edit with one comma too many
        "not json",
        "\xEF\xBB\xBF{\"port\": ",
        "[\"COM3\"]",
        "42",
        "{\"port\": \"caf\xE9\"}",  // not UTF-8
    };
    for (const auto& text : cases) {
        test::write_file(file(), text);
        Settings cfg = load_config();
        EXPECT_EQ(cfg, Settings::object());
        cfg["port"] = "COM4";
        save_config(cfg);
        EXPECT_EQ(test::read_file(file()), "{\n  \"port\": \"COM4\"\n}");
        // One copy, the newest.
        EXPECT_EQ(test::read_file(kept), text);
        EXPECT_EQ(test::names_in(dir.path()),
                  (std::vector<std::string>{".velkor-console.json", ".velkor-console.json.broken"}));
    }
    // Said once in a run.
    const std::string told =
        "Your settings file " + path_text(file()) + " could not be read; it was kept as " + path_text(kept);
    EXPECT_EQ(notices.lines(), std::vector<std::string>{told});
    // A file that reads as settings is simply rewritten, and the copy stays.
    save_config(Settings{{"port", "COM5"}});
    EXPECT_EQ(test::read_file(file()), "{\n  \"port\": \"COM5\"\n}");
    EXPECT_EQ(test::read_file(kept), std::end(cases)[-1]);
    EXPECT_EQ(notices.lines().size(), 1u);
}

TEST_F(SettingsFile, AFileWithNothingInItIsReplacedWithoutACopy) {
    SettingsNotices notices;
    for (const std::string text : {"", "  \r\n\t", "\xEF\xBB\xBF\n"}) {
        test::write_file(file(), text);
        save_config(Settings{{"port", "COM4"}});
        EXPECT_EQ(test::read_file(file()), "{\n  \"port\": \"COM4\"\n}");
    }
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{".velkor-console.json"});
    EXPECT_TRUE(notices.lines().empty());
}

TEST_F(SettingsFile, AFileThatCannotBeKeptBesideIsNotOverwritten) {
    SettingsNotices notices;
    const std::string text = "{\"port\": \"COM3\",}";
    test::write_file(file(), text);
    // A folder where the copy would go.
    std::filesystem::create_directory(dir / ".velkor-console.json.broken");
    save_config(Settings{{"port", "COM4"}});
    EXPECT_EQ(test::read_file(file()), text);
    EXPECT_TRUE(std::filesystem::is_empty(dir / ".velkor-console.json.broken"));
    EXPECT_TRUE(notices.lines().empty());
}

TEST_F(SettingsFile, FailedWritesAreSilentAndLeaveNothingBehind) {
    // A folder in the file's place.
    std::filesystem::create_directory(file());
    EXPECT_NO_THROW(save_config(Settings{{"port", "COM1"}}));
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    EXPECT_EQ(load_config(), Settings::object());
    std::filesystem::remove(file());

    // A home folder that does not exist.
    set_config_path(dir / "missing" / ".velkor-console.json");
    EXPECT_NO_THROW(save_config(Settings{{"port", "COM1"}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SettingsFile, TextThatIsNotUtf8StillLetsTheOtherKeysBeSaved) {
    Settings cfg{{"macro_dir", "/home/a"}};
    cfg["port"] = std::string("/dev/tty\xFF");
    save_config(cfg);
    Settings back = load_config();
    EXPECT_EQ(setting_text(back, "macro_dir"), "/home/a");
    EXPECT_EQ(setting_text(back, "port"), "/dev/tty\xEF\xBF\xBD");
}

TEST_F(SettingsFile, TheLastWriteWins) {
    Settings first{{"port", "COM1"}, {"macro_dir", "/a"}};
    Settings second{{"port", "COM2"}};
    save_config(first);
    save_config(second);
    EXPECT_EQ(load_config(), second);
    // Nothing but the settings file itself is left in the folder.
    EXPECT_EQ(test::names_in(dir.path()).size(), 1u);
}

TEST_F(SettingsFile, UnknownKeysComeBackByteForByte) {
    // Files as the settings' own writer leaves them: each is read and saved
    // again unchanged.
    const std::string cases[] = {
        // Half a surrogate pair, high or low, alone or before another escape.
        "{\n  \"k\": 1,\n  \"lone\": \"\\ud800x\"\n}",
        "{\n  \"low\": \"\\udc00\",\n  \"high then A\": \"\\uD800\\u0041\",\n  \"two highs\": \"\\ud800\\ud800\"\n}",
        // A key that holds one.
        "{\n  \"\\ud834\": \"value\",\n  \"port\": \"COM3\"\n}",
        // Numbers a double would change, and whole numbers beyond 64 bits.
        "{\n  \"big\": 123456789012345678901234567890,\n  \"negative\": -123456789012345678901234567890\n}",
        "{\n  \"u64\": 18446744073709551615,\n  \"past\": 18446744073709551616,\n  \"i64\": -9223372036854775808,\n"
        "  \"below\": -9223372036854775809\n}",
        "{\n  \"pi\": 3.14159265358979323846264338327950288,\n  \"tenth\": 0.10,\n  \"huge\": 1e400,\n"
        "  \"exp\": 1E5,\n  \"minus zero\": -0,\n  \"tiny\": -2.5e-400\n}",
        // All of it nested, beside values JSON holds exactly.
        "{\n  \"list\": [\n    1,\n    \"\\udfff\",\n    {\n      \"n\": 1.50,\n      \"s\": \"\\ud83d\\udcc1 ok\"\n"
        "    },\n    [],\n    {},\n    null,\n    true\n  ],\n  \"port\": \"/dev/ttyACM0\"\n}",
        // A text of the user's own that looks like what the writer uses
        // inside, beside a kept number.
        "{\n  \"mark\": \"\\u0001N0:0\\u0001\",\n  \"quoted\": \"a\\\"\\u0001N1:0\\u0001\",\n  \"big\": 1e999\n}",
        "{\n  \"\\udc01\": 1,\n  \"\\u0001N0:0\\u0001\": 2\n}",
    };
    for (const auto& text : cases) {
        test::write_file(file(), text);
        save_config(load_config());
        EXPECT_EQ(test::read_file(file()), text);
    }
}

TEST_F(SettingsFile, AValueTheProgramSetsLeavesTheOthersAsTheyWere) {
    // The file as a person or another program wrote it.
    test::write_file(file(), "{\"k\": 1, \"lone\": \"\\ud800x\", \"big\": 123456789012345678901234567890}");
    Settings cfg = load_config();
    EXPECT_EQ(cfg["k"], 1);
    cfg["port"] = "COM9";
    save_config(cfg);
    const std::string expected =
        "{\n  \"k\": 1,\n  \"lone\": \"\\ud800x\",\n  \"big\": 123456789012345678901234567890,\n  \"port\": \"COM9\"\n}";
    EXPECT_EQ(test::read_file(file()), expected);
    // Kept values are neither text nor numbers to the program.
    Settings back = load_config();
    EXPECT_EQ(setting_text(back, "port"), "COM9");
    EXPECT_EQ(setting_text(back, "lone"), std::nullopt);
    EXPECT_EQ(setting_text(back, "big"), std::nullopt);
    save_config(back);
    EXPECT_EQ(test::read_file(file()), expected);
}

TEST_F(SettingsFile, AKeptStringIsWrittenBackInAsciiWithItsOtherLettersEscaped) {
    // Raw letters beyond ASCII beside half a surrogate pair: the string is
    // kept as its text, yet the file stays pure ASCII.
    const std::string raw_letters = "\xC3\xA9 \xEF\xBB\xBF \xF0\x9F\x98\x80";  // é, U+FEFF, U+1F600
    const std::string escaped = "\\u00e9 \\ufeff \\ud83d\\ude00";
    struct Case {
        std::string file;
        std::string written;
    };
    const Case cases[] = {
        // In a value, the lone half first, last and in the middle.
        {"{\"v\": \"" + raw_letters + "\\ud800\"}", "{\n  \"v\": \"" + escaped + "\\ud800\"\n}"},
        {"{\"v\": \"\\uDBFF" + raw_letters + "\"}", "{\n  \"v\": \"\\uDBFF" + escaped + "\"\n}"},
        {"{\"v\": [\"a" + raw_letters + "\\udc00" + raw_letters + "\"]}",
         "{\n  \"v\": [\n    \"a" + escaped + "\\udc00" + escaped + "\"\n  ]\n}"},
        // In a key, beside another kept key and a kept number.
        {"{\"" + raw_letters + "\\ud800\": 1, \"k\\udfff\\u00e9" + raw_letters + "\": 1.50}",
         "{\n  \"" + escaped + "\\ud800\": 1,\n  \"k\\udfff\\u00e9" + escaped + "\": 1.50\n}"},
    };
    for (const auto& c : cases) {
        test::write_file(file(), c.file);
        Settings cfg = load_config();
        save_config(cfg);
        const std::string written = test::read_file(file());
        EXPECT_EQ(written, c.written) << testing::PrintToString(c.file);
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](char ch) { return (ch & 0x80) == 0; }))
            << testing::PrintToString(written);
        // The same values as before: what nlohmann reads once the lone halves
        // are taken out of both texts, and the same text saved again.
        auto without_halves = [](std::string text) {
            for (const char* half : {"\\ud800", "\\uDBFF", "\\udc00", "\\udfff"})
                for (size_t at = text.find(half); at != std::string::npos; at = text.find(half))
                    text.replace(at, 6, "?");
            return nlohmann::ordered_json::parse(text);
        };
        EXPECT_EQ(without_halves(written), without_halves(c.file)) << testing::PrintToString(c.file);
        save_config(load_config());
        EXPECT_EQ(test::read_file(file()), written);
    }
}

TEST_F(SettingsFile, AByteOrderMarkIsPassedOver) {
    test::write_file(file(), "\xEF\xBB\xBF{\"port\": \"COM3\", \"x\": [1]}");
    Settings cfg = load_config();
    EXPECT_EQ(setting_text(cfg, "port"), "COM3");
    save_config(cfg);
    EXPECT_EQ(test::read_file(file()), "{\n  \"port\": \"COM3\",\n  \"x\": [\n    1\n  ]\n}");
}

TEST(ParseSettings, RefusesWhatIsNotJson) {
    const std::string cases[] = {
        "", "{", "{\"a\" 1}", "{\"a\": 01}", "{\"a\": 1.}", "{\"a\": .5}", "{\"a\": +1}", "{\"a\": -}",
        "{\"a\": 1e}", "{\"a\": \"\\x\"}", "{\"a\": \"\\u12\"}", "{\"a\": \"tab\there\"}", "{\"a\": tru}",
        "{\"a\": 1,}", "[1,]", "{\"a\": 1} {}", "{'a': 1}", std::string(600, '[') + std::string(600, ']'),
    };
    for (const auto& text : cases)
        EXPECT_THROW(parse_settings(text), std::invalid_argument) << testing::PrintToString(text);
    // Values JSON holds exactly are read as nlohmann reads them.
    const std::string same = "{\"a\": [1, -2, true, false, null, \"x\\n\\u00e9\\ud83d\\udcc1\"], \"b\": {}, \"a\": 3}";
    EXPECT_EQ(parse_settings(same), Settings::parse(same));
}

TEST(SettingText, GivesOnlyTextValues) {
    Settings cfg = Settings::parse(R"({"port": "COM1", "n": 3, "empty": "", "list": ["x"]})");
    EXPECT_EQ(setting_text(cfg, "port"), "COM1");
    EXPECT_EQ(setting_text(cfg, "empty"), "");
    EXPECT_EQ(setting_text(cfg, "n"), std::nullopt);
    EXPECT_EQ(setting_text(cfg, "list"), std::nullopt);
    EXPECT_EQ(setting_text(cfg, "missing"), std::nullopt);
    EXPECT_EQ(setting_text(Settings::parse("[1]"), "port"), std::nullopt);
}

}  // namespace
}  // namespace velkor
