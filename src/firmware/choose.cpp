/*
 * Leads the user from a firmware catalog to a package ready to install, or to nothing when they
 * decline. choose_firmware gets the catalog, keeps the entries for the adapter's clock, and offers
 * the newest release if it is newer than the installed version. The answer leads to a download, a
 * file picked from disk, or a numbered list of all entries for that clock. If the catalog cannot
 * be had, the file route is still offered. Slow network work goes through the dialog's network
 * hook when there is one.
 */
#include "firmware/choose.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/user_files.h"
#include "firmware/update_site.h"

namespace velkor {

namespace {

// A missing field and one of another kind both read as empty text, so a careless catalog entry
// does not throw while it is being shown or sorted.
std::string text_of(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string padded(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Callers use what `wait` stored as soon as this returns, so a network hook must have run it to
// the end by then.
void on_network(const UserDialog& dialog, const std::function<void()>& wait) {
    if (dialog.network) {
        dialog.network(wait);
    } else {
        wait();
    }
}

Package downloaded(const UserDialog& dialog, const nlohmann::json& entry, const std::string& base) {
    Bytes data;
    on_network(dialog, [&] { data = download(entry, base); });
    return Package{std::move(data), "firmware " + text_of(entry, "version")};
}

}  // namespace

// 120 and 192 are kept; an unknown clock or any other number is treated as 192.
long long firmware_clock(std::optional<long long> mhz) { return mhz && (*mhz == 120 || *mhz == 192) ? *mhz : 192; }

// Malformed entries are skipped one by one, and a catalog of the wrong shape gives an empty list.
// Version and clock are checked here, whereas the other fields may still be absent in what is
// returned.
std::vector<nlohmann::json> listed_entries(const Catalog& catalog, long long clock) {
    std::vector<nlohmann::json> out;
    if (!catalog.is_object()) return out;
    auto versions = catalog.find("versions");
    if (versions == catalog.end() || !versions->is_array()) return out;
    for (const auto& e : *versions) {
        if (!e.is_object()) continue;
        auto v = e.find("version");
        auto m = e.find("mhz");
        if (v == e.end() || !v->is_string() || m == e.end() || !m->is_number()) continue;
        // JSON numbers compare by value, so 192 and 192.0 both match a clock of 192.
        if (*m == clock) out.push_back(e);
    }
    return out;
}

// Only the "release" channel counts. Of entries with equal versions the first stays, because a
// later one must be strictly greater to replace it.
std::optional<nlohmann::json> newest_release(const std::vector<nlohmann::json>& listed) {
    std::optional<nlohmann::json> best;
    std::optional<VersionKey> best_key;
    for (const auto& e : listed) {
        if (text_of(e, "channel") != "release") continue;
        VersionKey k = version_key(text_of(e, "version"));
        if (!best_key || k > *best_key) {
            best = e;
            best_key = std::move(k);
        }
    }
    return best;
}

// Nothing when the user cancels, in which case the settings stay untouched.
std::optional<Package> pick_package(const UserDialog& dialog, Settings& cfg) {
    const std::optional<std::string> start = cfg.is_object() ? setting_text(cfg, "firmware_dir") : std::nullopt;
    const std::optional<std::string> path =
        dialog.pick_file("Firmware update", {{"Firmware update package", "*" + std::string(PKG_EXT)}}, start, true);
    if (!path) return std::nullopt;
    // Settings of another kind, a list for instance, would throw on the keyed assignment below.
    if (!cfg.is_object()) cfg = Settings::object();
    cfg["firmware_dir"] = path_text(std::filesystem::absolute(native_path(*path)).parent_path());
    // Saved before the file is read, so the folder is remembered even if reading the package
    // fails.
    save_config(cfg);
    Package package;
    package.data = read_file_for_user(*path, PACKAGE_FILE, false);
    package.label = path_text(native_path(*path).filename());
    return package;
}

std::optional<Package> choose_firmware(const UserDialog& dialog, Settings& cfg, const std::optional<std::string>& version,
                                       std::optional<long long> mhz, const std::function<CatalogResult()>& catalog) {
    // A caller that began a background fetch passes its waiting function; otherwise the catalog is
    // fetched here, and only then is the check announced.
    std::function<CatalogResult()> wait = catalog;
    if (!wait) {
        say("[checking " + update_site_host() + " for firmware...]");
        wait = [&cfg] { return fetch_catalog(cfg); };
    }
    CatalogResult got;
    try {
        // Only UserError leads to the offer of a local file; anything else, an interruption
        // included, leaves this function.
        on_network(dialog, [&] { got = wait(); });
    } catch (const UserError& e) {
        say("[" + std::string(e.what()) + "]");
        const std::string answer = dialog.line("Install from a file on this computer instead? (y = yes, Enter = no): ");
        if (ascii_lower(strip(answer)) == "y") return pick_package(dialog, cfg);
        return std::nullopt;
    }

    const long long clock = firmware_clock(mhz);
    const std::vector<nlohmann::json> listed = listed_entries(got.catalog, clock);
    const std::optional<nlohmann::json> newest = newest_release(listed);
    const std::string have = version ? *version : "unknown";
    // An adapter whose version is unknown is offered any release there is.
    const bool newer = newest && (!version || version_key(text_of(*newest, "version")) > version_key(*version));

    std::string answer;
    if (newer) {
        std::string offer = "New firmware " + visible(text_of(*newest, "version")) + " (" +
                            visible(text_of(*newest, "date")) + "); this adapter has " + visible(have) + ".";
        const std::string notes = text_of(*newest, "notes");
        if (!notes.empty()) offer += "  " + visible(notes);
        say(offer);
        answer = dialog.line("Install it?  y = yes, f = from a file, Enter = no: ");
    } else {
        say("This adapter has the newest firmware (" + visible(have) + ").");
        answer = dialog.line("Enter = done, f = install from a file: ");
    }
    answer = ascii_lower(strip(answer));
    // "y" counts only if an update was offered; otherwise it falls through and ends with nothing.
    if (answer == "y" && newer) return downloaded(dialog, *newest, got.base);
    if (answer == "f") return pick_package(dialog, cfg);
    // The answer has been lowercased and stripped by now, so SHOW_ALL can match only if it is
    // itself in that form. The list covers every channel, not just releases.
    if (answer != SHOW_ALL || listed.empty()) return std::nullopt;

    std::vector<nlohmann::json> rows = listed;
    // Newest first; entries with equal versions keep their catalog order.
    std::stable_sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return version_key(text_of(a, "version")) > version_key(text_of(b, "version"));
    });
    for (size_t i = 0; i < rows.size(); ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%2zu", i + 1);
        std::string row = "  " + std::string(number) + ". " + padded(visible(text_of(rows[i], "version")), 14) +
                          " " + padded(visible(text_of(rows[i], "channel")), 8) + " " +
                          visible(text_of(rows[i], "date"));
        if (version && text_of(rows[i], "version") == *version) row += "  <- this adapter";
        say(row);
    }
    const std::string pick = strip(dialog.line("Number to install (Enter to cancel): "));
    if (!all_digits(pick)) return std::nullopt;
    size_t n = 0;
    for (char c : pick) {
        // Leaving as soon as n passes the row count also prevents overflow on long input. With 12
        // rows, "13" goes 1, then 13, and is refused.
        n = n * 10 + static_cast<size_t>(c - '0');
        if (n > rows.size()) return std::nullopt;
    }
    // Zero, also written "00", names no row; row numbers start at 1, hence the n - 1 below.
    if (n < 1) return std::nullopt;
    return downloaded(dialog, rows[n - 1], got.base);
}

}  // namespace velkor
