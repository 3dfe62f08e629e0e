/*
 * Compares digests and spells bytes as hex, without needing a system crypto library.
 */
#include "firmware/crypto.h"

namespace velkor {

bool digests_equal(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    // Volatile keeps the loop from being cut short; a bit once set stays set.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string hex_text(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace velkor
