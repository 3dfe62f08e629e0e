/*
 * Builds package bytes in memory: a header of fixed-width fields, an image that is the same for
 * equal sizes, and a filler trailer.
 */
#include "support/package_file.h"

#include <cstdint>

namespace velkor::test {

namespace {

// Lowest byte first: 192 becomes C0 00 00 00.
void put_le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Text longer than size is cut; shorter text is filled with zero bytes.
std::string padded(const std::string& text, size_t size) {
    std::string out = text.substr(0, size);
    out.resize(size, '\0');
    return out;
}

}  // namespace

std::string make_package(const std::string& version, size_t image, const std::string& product, unsigned mhz) {
    std::string p = "PDFWPKG1" + padded(product, 16) + padded(version, 16);
    put_le32(p, static_cast<uint32_t>(image));
    put_le32(p, mhz);
    p.append(16, '\0');
    uint32_t x = 0x12345678u ^ static_cast<uint32_t>(image);
    for (size_t i = 0; i < image; ++i) {
        x = x * 1664525u + 1013904223u;
        p.push_back(static_cast<char>(x >> 24));
    }
    p.append(64, '\x5a');
    return p;
}

}  // namespace velkor::test
