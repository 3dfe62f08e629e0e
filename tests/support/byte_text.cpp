/*
 * Converts between raw bytes and printable text. unescape_bytes gives back exactly what
 * escape_bytes was given, since a doubled backslash can't be mistaken for the start of another
 * escape.
 */
#include "support/byte_text.h"

#include <stdexcept>

namespace velkor::test {

std::string escape_bytes(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char from 0x80 up would index outside the digit table.
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Bytes unescape_bytes(std::string_view text) {
    auto bad = [&]() -> std::runtime_error { return std::runtime_error("bad escape in " + std::string(text)); };
    auto hexval = [&](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw bad();
    };
    Bytes out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A lone backslash at the end has nothing to escape.
        if (i + 1 >= text.size()) throw bad();
        char k = text[++i];
        if (k == '\\') out += '\\';
        else if (k == 'r') out += '\r';
        else if (k == 'n') out += '\n';
        else if (k == 't') out += '\t';
        else if (k == 'e') out += '\x1b';
        else if (k == 'x' && i + 2 < text.size()) {
            // "\x41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hexval(text[i + 1]) * 16 + hexval(text[i + 2]));
            // Passes the two digits; the loop's own step passes the "x".
            i += 2;
        } else {
            // Reached for an unknown letter and for \x with fewer than two characters after it.
            throw bad();
        }
    }
    return out;
}

}  // namespace velkor::test
