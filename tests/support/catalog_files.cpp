/*
 * Builds fixed inputs for the update-site tests: a key, a key file that holds it, and catalog
 * files made with it.
 */
#include "support/catalog_files.h"

#include "firmware/catalog.h"
#include "firmware/crypto.h"
#include "support/scratch_folder.h"

namespace velkor::test {

std::string test_key() {
    std::string k;
    // Runs from 0xA0 in steps of 3 to 0xFD, so no value overflows a byte.
    for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(0xA0 + i * 3));
    return k;
}

std::string test_key_hex() { return hex_text(test_key()); }

std::string key_file_text(const std::string& hex) {
    // Another product comes first, so a reader that takes the first catalog_key it finds gets the
    // wrong one. `hex` goes in unescaped.
    return "{\"products\": {\"other\": {\"catalog_key\": \"00\"}, \"velkor\": {\"catalog_key\": \"" + hex + "\"}}}";
}

std::string write_key_file(const std::filesystem::path& path, const std::string& hex) {
    write_file(path, key_file_text(hex));
    return path.string();
}

std::string catalog_file(const std::string& json, const std::string& key) {
    return make_catalog_file(json, key, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
}

std::string sha256_hex(const std::string& data) { return hex_text(sha256(data)); }

}  // namespace velkor::test
