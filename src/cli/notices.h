// The third-party notices shown by --notices and F9.
#pragma once

#include <string>

namespace velkor {

// The notices file beside the real executable, or a pointer to the notices
// page when it is missing. Throws when the file is not UTF-8.
std::string notices_text();

}  // namespace velkor
