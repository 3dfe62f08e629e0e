#include "core/platform.h"

#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

namespace velkor {

std::optional<std::filesystem::path> executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    // The path the program was started by may run through symbolic links.
    std::error_code ec;
    auto real = std::filesystem::canonical(buf, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace velkor
