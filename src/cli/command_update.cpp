#include <filesystem>

#include "cli/commands.h"
#include "core/errors.h"
#include "core/user_files.h"
#include "firmware/install.h"

namespace velkor {

std::optional<Package> check_update_package(const std::optional<std::string>& file) {
    if (!file) return std::nullopt;
    Package package;
    // A folder is refused however the system refuses it.
    package.data = read_file_for_user(*file, false);
    package.label = path_text(native_path(*file).filename());
    read_package(package.data, package.label);
    return package;
}

PortPtr run_update(const PortPtr& ser, const std::string& port_name, const std::optional<Package>& package,
                   bool verbose, Settings&) {
    if (!package) {
        throw UserError(
            "Installing the newest firmware from the update site is not built yet.\n"
            "Name a package file instead: update FILE.vfw");
    }
    return install_firmware(ser, port_name, *package, verbose);
}

}  // namespace velkor
