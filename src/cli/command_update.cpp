#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/commands.h"
#include "core/errors.h"
#include "firmware/install.h"

namespace velkor {

namespace {

// The path of a command-line argument, which arrives as UTF-8 text.
std::filesystem::path path_of(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The whole file, or the system's reason why not.
Bytes read_whole_file(const std::string& file) {
    auto fail = [&](int code) {
        throw UserError("Can't read " + file + ": " + std::generic_category().message(code ? code : EIO));
    };
    errno = 0;
    std::ifstream in(path_of(file), std::ios::binary);
    if (!in) fail(errno);
    Bytes data;
    char buf[65536];
    while (in) {
        errno = 0;
        in.read(buf, sizeof buf);
        // A folder opens on some systems and fails at the first read.
        if (in.bad()) fail(errno);
        data.append(buf, static_cast<size_t>(in.gcount()));
    }
    return data;
}

}  // namespace

std::optional<Package> check_update_package(const std::optional<std::string>& file) {
    if (!file) return std::nullopt;
    Package package;
    package.data = read_whole_file(*file);
    const auto base = path_of(*file).filename().u8string();
    package.label = std::string(base.begin(), base.end());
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
