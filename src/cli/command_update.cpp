#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "core/errors.h"
#include "core/user_files.h"
#include "core/output.h"
#include "firmware/catalog.h"
#include "firmware/choose.h"
#include "firmware/install.h"
#include "firmware/report.h"

namespace velkor {

std::optional<Package> check_update_package(const std::optional<std::string>& file) {
    if (!file) return std::nullopt;
    Package package;
    // A folder is refused however the system refuses it.
    package.data = read_file_for_user(*file, PACKAGE_FILE, false);
    package.label = path_text(native_path(*file).filename());
    read_package(package.data, package.label);
    return package;
}

namespace {

// Any other lost link ends the command through the error path; this one must
// also say that the adapter may be installing what it got.
PortPtr install(const PortPtr& ser, const std::string& port_name, const Package& package, bool verbose) {
    try {
        return install_firmware(ser, port_name, package, verbose);
    } catch (const LinkLostAfterPackage& e) {
        throw UserError(lost_after_package(e.what()));
    }
}

}  // namespace

PortPtr run_update(const PortPtr& ser, const std::string& port_name, const std::optional<Package>& package,
                   bool verbose, Settings& cfg) {
    if (package) return install(ser, port_name, *package, verbose);

    // The newest release for the adapter's clock, without a question.
    const auto [version, mhz] = adapter_info(*ser);
    const CatalogResult got = fetch_catalog(cfg);
    const std::optional<nlohmann::json> newest = newest_release(listed_entries(got.catalog, firmware_clock(mhz)));
    const std::string newest_version = newest ? (*newest)["version"].get<std::string>() : std::string();
    if (!newest || (version && version_key(newest_version) <= version_key(*version))) {
        print_line("The adapter has the newest firmware (" + visible(version ? *version : std::string("unknown")) +
                   ").");
        return ser;
    }
    const Package release{download(*newest, got.base), "firmware " + newest_version};
    return install(ser, port_name, release, verbose);
}

}  // namespace velkor
