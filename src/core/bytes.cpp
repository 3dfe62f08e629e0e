/*
 * Decodes and checks text byte by byte, without regard to the locale. The UTF-8 functions share
 * one measuring step, which says how many bytes to move on and whether they form a character;
 * decoding, validation and length lookup differ only in what they do with that answer. The ASCII
 * helpers look at single bytes and keep no state.
 */
#include "core/bytes.h"

#include <cstdint>

namespace velkor {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// How far the UTF-8 sequence that starts at s[i] reaches, by the Unicode
// "maximal subpart" rules (overlongs, surrogates and code points above
// U+10FFFF are invalid): `length` bytes, which form one character when `whole`
// and otherwise are what one replacement character stands for (at least one).
struct Sequence {
    size_t length;
    bool whole;
};

// The caller must pass i below s.size(), as the first byte is read unchecked. The lead byte fixes
// how many bytes must follow and narrows the range of the second one.
Sequence measure_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return {1, true};
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // E0 followed by less than A0 would be an overlong form of a code point below U+0800.
        if (c == 0xE0) lo = 0xA0;
        // ED followed by A0 or more would be a surrogate, U+D800 to U+DFFF.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    // k counts the bytes accepted so far, the lead included. For E2 82 41 the loop stops at 41
    // with k = 2, short of the 3 needed: the two bytes become one replacement character and 41 is
    // read afresh as "A".
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
        uint8_t t = b(i + k);
        uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) break;
    }
    return {k, k == need + 1};
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: a stray byte such as FF turns into three, so the result can outgrow the
    // input.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const Sequence seq = measure_sequence(bytes, i);
        if (seq.whole)
            out.append(bytes.substr(i, seq.length));
        else
            out.append(REPLACEMENT);
        i += seq.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const Sequence seq = measure_sequence(bytes, i);
        if (!seq.whole) return false;
        i += seq.length;
    }
    return true;
}

size_t utf8_char_length(std::string_view bytes, size_t at) {
    const Sequence seq = measure_sequence(bytes, at);
    return seq.whole ? seq.length : 0;
}

std::string decode_ascii(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would pass this test without
        // the cast.
        if (static_cast<uint8_t>(ch) < 0x80)
            out.push_back(ch);
        else
            out.append(REPLACEMENT);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string strip(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = s.size();
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace velkor
