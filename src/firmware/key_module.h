// The key module: the catalog key that a release build carries.
#pragma once

#include <optional>
#include <string_view>

namespace velkor {

// CATALOG_KEY as 64 hexadecimal digits, or nothing in a build without the module.
std::optional<std::string_view> key_module_catalog_key();

}  // namespace velkor
