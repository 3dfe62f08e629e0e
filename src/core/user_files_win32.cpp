/*
 * Reads a file into memory in 64 KiB pieces; a failed open or read, or too much data, becomes a
 * std::system_error with an errno code.
 */
#include "core/user_files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace velkor {

Bytes read_whole_file(const std::filesystem::path& path, bool folder_is_error, size_t limit) {
    auto fail = [](int code) { throw std::system_error(code ? code : EIO, std::generic_category()); };
    std::error_code ec;
    if (folder_is_error && std::filesystem::is_directory(path, ec)) fail(EISDIR);
    // Cleared first, so that a stale code from an earlier call is not reported; a failure that
    // leaves it 0 is thrown as EIO.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(errno);
    Bytes data;
    char buf[65536];
    while (in) {
        errno = 0;
        in.read(buf, sizeof buf);
        // A folder may open, and fail at the first read.
        if (in.bad()) fail(errno);
        data.append(buf, static_cast<size_t>(in.gcount()));
        if (data.size() > limit) fail(EFBIG);
    }
    return data;
}

}  // namespace velkor
