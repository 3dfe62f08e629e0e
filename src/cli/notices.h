// The third-party notices shown by --notices and F9.
#pragma once

#include <filesystem>
#include <string>

namespace velkor {

// The notices file beside the real executable (symbolic links resolved), or
// a pointer to the notices page when it is missing or cannot be read. Line
// ends come back as LF. Throws AppError when the file is not UTF-8.
std::string notices_text();

// The same for the notices file in `folder`.
std::string notices_text(const std::filesystem::path& folder);

}  // namespace velkor
