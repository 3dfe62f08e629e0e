#include "core/settings.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/atomic_write.h"
#include "core/bytes.h"
#include "core/platform.h"
#include "core/user_files.h"

namespace velkor {

namespace {

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;

}  // namespace

const std::filesystem::path& config_path() {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    // The home folder is looked up once; later changes to it do not move the file.
    if (!g_path) g_path = home_folder() / ".velkor-console.json";
    return *g_path;
}

void set_config_path(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path = path;
}

Settings load_config() {
    try {
        const std::filesystem::path& path = config_path();
        // Only a plain file (or a link to one) is read: a pipe or a device in
        // its place would hold the program up or feed it without end.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return Settings::object();
        // A file that cannot be read fails here and counts as no settings.
        const Bytes text = read_whole_file(path);
        if (!is_valid_utf8(text)) return Settings::object();
        Settings cfg = Settings::parse(text);
        if (!cfg.is_object()) return Settings::object();
        return cfg;
    } catch (const std::exception&) {
        return Settings::object();
    }
}

void save_config(const Settings& cfg) {
    try {
        // Text that is not UTF-8 (a device name straight from the system) is
        // stored with replacement characters rather than losing every key.
        std::string text = cfg.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
        write_file_atomically(config_path(), text);
    } catch (const std::exception&) {
        // Remembering is a convenience: a settings file that cannot be written
        // leaves the program working as before.
    }
}

std::optional<std::string> setting_text(const Settings& cfg, const std::string& key) {
    if (!cfg.is_object()) return std::nullopt;
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace velkor
