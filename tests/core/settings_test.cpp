#include "core/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

TEST_F(SettingsFile, ABrokenFileIsReplacedByTheNextSave) {
    test::write_file(file(), "{\"port\": ");
    Settings cfg = load_config();
    cfg["port"] = "COM4";
    save_config(cfg);
    EXPECT_EQ(test::read_file(file()), "{\n  \"port\": \"COM4\"\n}");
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
