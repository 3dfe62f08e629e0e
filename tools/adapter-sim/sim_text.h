// The byte notation of the control channel: printable ASCII stands for
// itself, "\\" for a backslash, "\r", "\n", "\t", "\e" and "\xHH" for any byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Bytes as one line: printable ASCII but "\" as it is, everything else "\xHH".
std::string escape_bytes(std::string_view bytes);

// The reverse; also takes \r \n \t \e \0 \\ ; none when an escape is broken.
std::optional<std::string> unescape_bytes(std::string_view text);

}  // namespace sim
