// Firmware versions and package files.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace velkor {

// (numbers, release, suffix). Numbers are kept as digit strings without
// leading zeros so parts of any length compare without overflow.
struct VersionKey {
    std::vector<std::string> numbers;
    int release = 1;
    std::string suffix;
    std::strong_ordering operator<=>(const VersionKey& o) const;
    bool operator==(const VersionKey& o) const = default;
};

VersionKey version_key(const std::optional<std::string>& v);

// A package: its bytes and the label that names it in messages.
struct Package {
    Bytes data;
    std::string label;
};

inline constexpr std::string_view PKG_MAGIC = "PDFWPKG1";
inline constexpr std::string_view PRODUCT_ID = "velkor";

// Checks the header; returns (version, clock in MHz). Throws UserError.
std::pair<std::string, unsigned> read_package(const Bytes& data, const std::string& label);

}  // namespace velkor
