// Stand-ins until the settings file and the notices text are built on their
// own branch; this file goes when they land.
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/notices.h"
#include "core/platform.h"
#include "core/settings.h"

namespace velkor {

namespace {
// Keeps the settings as one JSON object in a file in the home folder, and supplies the notices
// text. The path lives in one function-local static shared by loading, saving and both path
// functions, so set_config_path redirects them all at once.
std::filesystem::path& settings_path() {
    static std::filesystem::path path = home_folder() / ".velkor-console.json";
    return path;
}
}  // namespace

const std::filesystem::path& config_path() { return settings_path(); }
void set_config_path(const std::filesystem::path& path) { settings_path() = path; }

Settings load_config() {
    std::ifstream in(settings_path(), std::ios::binary);
    if (!in) return Settings::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing with exceptions off turns bad text into a discarded value, which the next line
    // replaces with an empty object.
    Settings cfg = Settings::parse(text, nullptr, false);
    return cfg.is_object() ? cfg : Settings::object();
}

void save_config(const Settings& cfg) {
    std::ofstream out(settings_path(), std::ios::binary);
    out << cfg.dump(2, ' ', true);
}

std::optional<std::string> setting_text(const Settings& cfg, const std::string& key) {
    auto it = cfg.find(key);
    // A value of another type counts as absent, since get<std::string> would throw on it.
    if (it == cfg.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string notices_text() { return "The notices text is not built yet.\n"; }

}  // namespace velkor
