// Catalog keys, key files and catalog files for the update-site tests.
#pragma once

#include <filesystem>
#include <string>

namespace velkor::test {

// A fixed test key: 32 bytes, and the same as 64 hexadecimal digits.
std::string test_key();
std::string test_key_hex();

// A key file in the program's form holding `hex` as the catalog key.
std::string key_file_text(const std::string& hex);
// Writes one to `path` and returns the path as text.
std::string write_key_file(const std::filesystem::path& path, const std::string& hex = test_key_hex());

// A catalog file of `json` under the test key (fixed nonce).
std::string catalog_file(const std::string& json, const std::string& key = test_key());

// The SHA-256 digest of `data` as lower-case hexadecimal.
std::string sha256_hex(const std::string& data);

}  // namespace velkor::test
