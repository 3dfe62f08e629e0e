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

// The whole file as bytes. Throws std::system_error with the C library's error
// number (generic category) when the system refuses. With `folder_is_error` a
// folder fails with EISDIR before it is opened (some systems open one like an
// empty file); without, a folder fails however the system has it.
Bytes read_whole_file(const std::filesystem::path& path, bool folder_is_error = true);

// The same for a path the user gave, failing with UserError
// "Can't read PATH: REASON" (the C library's reason).
Bytes read_file_for_user(const std::string& path, bool folder_is_error = true);

}  // namespace velkor
