// Replacing a file so that it is never left cut short.
#pragma once

#include <filesystem>
#include <string_view>

namespace velkor {

// Writes `data` to a temporary file in the target's folder and renames it over
// the target, so the target is either the old file or the whole new one.
// A target that is a symbolic link is written where the link points (the link
// stays a link); an existing target keeps its permissions, and one that may not
// be written is left untouched (the call fails). Where the target cannot be
// replaced (POSIX: it has other hard links, or its folder takes no new files)
// it is rewritten where it stands, and the room the new content needs is made
// before any old byte is overwritten: a full disk leaves the old content
// whole there too. Throws std::system_error.
void write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace velkor
