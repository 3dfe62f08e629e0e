// Choosing firmware: the F5 dialogue, the `update` command's pick of the
// newest release, and a package file from the computer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "firmware/catalog.h"
#include "firmware/version.h"

namespace velkor {

// The answer that lists every version for the adapter's clock (no prompt mentions it).
inline constexpr std::string_view SHOW_ALL = "all";

// How the firmware update talks to the user: the keyboard reader's line input
// and the file picker (both from the console's side of the program).
struct UserDialog {
    // Shows the prompt, returns the line typed (EndOfInput, Interrupted pass).
    std::function<std::string(const std::string& prompt)> line;
    // (title, [(label, patterns)], start folder, only listed types) -> a path or nothing.
    std::function<std::optional<std::string>(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                                             const std::optional<std::string>&, bool)>
        pick_file;
    // Runs each wait on the network (the catalog, a download); nothing: the
    // wait runs as it is. The console lets Ctrl+C cut these short.
    std::function<void(const std::function<void()>& wait)> network = nullptr;
};

// The clock that catalog entries are chosen for: 120 or 192, else 192.
long long firmware_clock(std::optional<long long> mhz);

// The catalog's entries for the clock, in catalog order (entries that are
// not objects, have no text `version` or no number `mhz` never are).
std::vector<nlohmann::json> listed_entries(const Catalog& catalog, long long clock);
// The newest entry of channel "release" among them (the first of equal versions).
std::optional<nlohmann::json> newest_release(const std::vector<nlohmann::json>& listed);

// Asks for a package file; remembers its folder as firmware_dir and reads it.
// Nothing when the user cancels; UserError when the file cannot be read.
std::optional<Package> pick_package(const UserDialog& dialog, Settings& cfg);

// The F5 dialogue. `catalog` waits for the background fetch; without it the
// catalog is fetched here.
std::optional<Package> choose_firmware(const UserDialog& dialog, Settings& cfg, const std::optional<std::string>& version,
                                       std::optional<long long> mhz,
                                       const std::function<CatalogResult()>& catalog = nullptr);

}  // namespace velkor
