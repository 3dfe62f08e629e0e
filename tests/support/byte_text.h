// Bytes written as printable text, the notation of the adapter simulator's
// control channel: printable ASCII stands for itself, a backslash is "\\" and
// every other byte "\xHH".
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace velkor::test {

std::string escape_bytes(std::string_view bytes);

// The reverse, which also takes \r, \n, \t and \e. Throws std::runtime_error
// for an escape it does not know.
Bytes unescape_bytes(std::string_view text);

}  // namespace velkor::test
