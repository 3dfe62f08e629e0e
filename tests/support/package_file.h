// Firmware package files for the tests that check, send or install them.
#pragma once

#include <string>

namespace velkor::test {

// A package file's bytes: the 128-byte header for `version` (with an image
// of `image` bytes and a clock of `mhz`), the image, then the 64-byte trailer.
std::string make_package(const std::string& version, size_t image, const std::string& product = "velkor",
                         unsigned mhz = 192);

}  // namespace velkor::test
