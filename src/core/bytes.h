// Byte strings and text from the adapter.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// Raw bytes as they travel to and from the adapter. A std::string holds any
// byte, searches and joins cheaply, and feeds the regular expressions directly.
using Bytes = std::string;

// UTF-8 decoding with every invalid sequence replaced by U+FFFD (result in UTF-8).
std::string decode_utf8(std::string_view bytes);

// ASCII decoding with every byte from 0x80 up replaced by U+FFFD (result in UTF-8).
std::string decode_ascii(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 character that starts at bytes[at],
// or 0 when the bytes there begin none.
size_t utf8_char_length(std::string_view bytes, size_t at);

// Lower-case / upper-case of ASCII letters only; other bytes unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Removes white space (space, \t, \n, \v, \f, \r) at both ends.
std::string strip(std::string_view s);

// True when `s` is one or more ASCII digits and nothing else.
bool all_digits(std::string_view s);

}  // namespace velkor
