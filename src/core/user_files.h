// Files the user names: their paths, which arrive as UTF-8 text, and reading them.
#pragma once

#include <filesystem>
#include <string>

#include "core/bytes.h"

namespace velkor {

// The user's path (UTF-8 text) as the file system wants it: UTF-16 where the
// system's paths are wide, the very bytes given elsewhere.
std::filesystem::path native_path(const std::string& path);

// The reverse: a path as the program's text.
std::string path_text(const std::filesystem::path& path);

// How long a file that is no plain file (a named pipe, a device) may stay
// silent before reading it gives up, in seconds.
inline constexpr double FILE_QUIET_LIMIT = 5.0;

// The whole file as bytes. Throws std::system_error with the C library's error
// number (generic category) when the system refuses. With `folder_is_error` a
// folder fails with EISDIR before it is opened (some systems open one like an
// empty file); without, a folder fails however the system has it. A file that
// holds more than `limit` bytes fails with EFBIG once that much has been read:
// a device or a pipe that never ends is read no further. On POSIX systems a
// named pipe or a device never holds the caller beyond reach: opening one
// does not wait for a writer, a wait on the main thread ends with Interrupted
// on Ctrl+C or a termination signal, and one that stays silent for
// FILE_QUIET_LIMIT seconds (no writer, or a writer that stopped writing)
// fails with ETIMEDOUT.
Bytes read_whole_file(const std::filesystem::path& path, bool folder_is_error = true,
                      size_t limit = static_cast<size_t>(-1));

// How much of a file the user names is read, and what such a file is called
// when it holds more. Each bound lies far above any real file of its kind.
struct FileKind {
    size_t limit;
    const char* name;
};
// The adapter's whole flash is 2 MB; a package is smaller still.
inline constexpr FileKind PACKAGE_FILE{16u << 20, "a firmware package"};
// Typed at keyboard speed into a machine of 64 to 128 KB: even 4 MB takes days.
inline constexpr FileKind TEXT_FILE{4u << 20, "a text file to type"};
// One short line per key the adapter knows: real ones hold a few KB.
inline constexpr FileKind MACRO_FILE{1u << 20, "a macro file"};

// The same for a path the user gave, failing with UserError
// "Can't read PATH: REASON" (the C library's reason),
// "Can't read PATH: over N MB, too big for KIND" past the kind's bound, or
// "Can't read PATH: nothing came from it for N seconds" for a silent pipe.
Bytes read_file_for_user(const std::string& path, const FileKind& kind, bool folder_is_error = true);

}  // namespace velkor
