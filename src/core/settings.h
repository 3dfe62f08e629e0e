// The settings file: one JSON object in ~/.velkor-console.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

// Members keep their order; keys the program does not know ride along.
using Settings = nlohmann::ordered_json;

// The settings file's path, worked out once from the home folder.
const std::filesystem::path& config_path();
// Tests point the program elsewhere.
void set_config_path(const std::filesystem::path& path);

// The settings, or an empty object when the file is missing, unreadable,
// not JSON or not an object. Never fails.
Settings load_config();
// Writes the whole object; any failure is ignored without a word. A file
// that is there but is not settings (a hand edit gone wrong) is first kept
// beside it as ".velkor-console.json.broken", replacing an older copy, and
// the user is told so once a run; one that cannot be read, and so cannot be
// kept, is left as it is.
void save_config(const Settings& cfg);

// How save_config tells the user that it kept a file aside: print_line, or
// while a scope lives, the printer it names (the console's `say`, which reads
// correctly in the terminal's raw mode).
using NoticePrinter = void (*)(std::string_view text);
class SettingsPrinterScope {
public:
    explicit SettingsPrinterScope(NoticePrinter print);
    ~SettingsPrinterScope();
    SettingsPrinterScope(const SettingsPrinterScope&) = delete;
    SettingsPrinterScope& operator=(const SettingsPrinterScope&) = delete;

private:
    NoticePrinter before_;
};

// Lets the next kept file be told about again, as in a new run.
void reset_settings_notice_for_tests();

// The settings file's text read as settings; std::invalid_argument when it is
// not JSON. A leading byte-order mark is passed over. What JSON values cannot
// carry exactly (a number beyond 64 bits or with a fraction, a string escape
// of half a surrogate pair) is kept as its text: such a value is neither a
// number nor text to the program, and settings_text writes it back as it was.
Settings parse_settings(std::string_view text);
// The text save_config writes: 2-space indentation, non-ASCII escaped.
std::string settings_text(const Settings& cfg);

// The text value of a key, or nothing when it is absent or not text.
std::optional<std::string> setting_text(const Settings& cfg, const std::string& key);

}  // namespace velkor
