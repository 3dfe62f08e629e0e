// Two real serial ports wired back to back, for the Windows serial-port tests:
// scripts/wine-env.sh links two pseudo-terminals as COM7 and COM8 and names
// them in VELKOR_TEST_COM_PAIR ("COM7,COM8"). On a Windows computer a null-modem
// pair (two USB serial adapters, or a virtual pair) can be named the same way.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace velkor::test {

inline std::optional<std::pair<std::string, std::string>> com_pair() {
    const char* v = std::getenv("VELKOR_TEST_COM_PAIR");
    if (!v) return std::nullopt;
    std::string s(v);
    auto comma = s.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == s.size()) return std::nullopt;
    return std::make_pair(s.substr(0, comma), s.substr(comma + 1));
}

}  // namespace velkor::test
