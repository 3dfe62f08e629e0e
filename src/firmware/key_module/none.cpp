// A build without the key module: the catalog key comes from the key file.
#include "firmware/key_module.h"

namespace velkor {

std::optional<std::string_view> key_module_catalog_key() { return std::nullopt; }

}  // namespace velkor
