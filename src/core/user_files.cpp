/*
 * Converts paths between the program's UTF-8 text and the file system's form, and reads files for
 * the user: read_file_for_user leaves the reading to read_whole_file and turns its
 * std::system_error into a UserError that names the path as given.
 */
#include "core/user_files.h"

#include <string>
#include <system_error>
#include <type_traits>

#include "core/errors.h"

namespace velkor {

std::filesystem::path native_path(const std::string& path) {
    // The u8string marks the bytes as UTF-8; from a plain string Windows would decode them in the
    // active code page.
    if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>)
        return std::filesystem::path(std::u8string(path.begin(), path.end()));
    else
        return std::filesystem::path(path);
}

std::string path_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

Bytes read_file_for_user(const std::string& path, const FileKind& kind, bool folder_is_error) {
    const std::filesystem::path p = native_path(path);
    try {
        return read_whole_file(p, folder_is_error, kind.limit);
    } catch (const std::system_error& e) {
        // The shift turns bytes into MB: a limit of 16u << 20 is reported as 16.
        if (e.code() == std::errc::file_too_large)
            throw UserError("Can't read " + path + ": over " + std::to_string(kind.limit >> 20) + " MB, too big for " +
                            kind.name);
        if (e.code() == std::errc::timed_out)
            throw UserError("Can't read " + path + ": nothing came from it for " +
                            std::to_string(static_cast<int>(FILE_QUIET_LIMIT)) + " seconds");
        throw UserError("Can't read " + path + ": " + e.code().message());
    }
}

}  // namespace velkor
