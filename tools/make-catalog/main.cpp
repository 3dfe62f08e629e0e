// make-catalog KEY_FILE CATALOG_JSON OUTPUT
//
// Encrypts and signs a JSON firmware catalog with the catalog key held in
// KEY_FILE (the program's own key file form: products / velkor / catalog_key)
// and writes the catalog file. When OUTPUT is a folder, the file gets the name
// under which the program looks for it on the update site. The key is never printed.
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/environment.h"
#include "core/user_files.h"
#include "firmware/catalog.h"
#include "firmware/crypto.h"

namespace {

const char* const USAGE =
    "usage: make-catalog KEY_FILE CATALOG_JSON OUTPUT\n"
    "  KEY_FILE      key file: {\"products\": {\"velkor\": {\"catalog_key\": \"<64 hex digits>\"}}}\n"
    "  CATALOG_JSON  the catalog: {\"versions\": [{\"version\": ..., \"mhz\": ..., ...}]}\n"
    "  OUTPUT        the catalog file to write, or a folder to write it into under\n"
    "                its name on the update site\n";

int fail(const std::string& text) {
    std::fprintf(stderr, "make-catalog: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velkor;
    namespace fs = std::filesystem;
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc != 4) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string key_file = argv[1];
    const std::string catalog_file = argv[2];
    fs::path out = argv[3];

    std::error_code ec;
    if (!fs::is_regular_file(key_file, ec)) return fail("no key file at " + key_file);
    // The same reading as the program's, so both sides agree on the key.
    set_env("PENDRAKE_KEYS", key_file);
    const std::optional<Bytes> key = catalog_key_with(std::nullopt);
    if (!key) return fail(key_file + " holds no catalog key for velkor (products / velkor / catalog_key)");

    Bytes text;
    try {
        text = read_whole_file(catalog_file);
    } catch (const std::system_error& e) {
        return fail("can't read " + catalog_file + ": " + e.code().message());
    }
    if (!is_valid_utf8(text)) return fail(catalog_file + " is not UTF-8 text");
    const nlohmann::json catalog = nlohmann::json::parse(text, nullptr, false);
    if (catalog.is_discarded()) return fail(catalog_file + " is not JSON");
    if (!catalog.is_object() || !catalog.contains("versions") || !catalog["versions"].is_array())
        return fail(catalog_file + " has no \"versions\" list");

    unsigned char nonce[CATALOG_NONCE];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return fail("no random numbers for the nonce");
    const Bytes file = make_catalog_file(text, *key, Bytes(reinterpret_cast<char*>(nonce), sizeof nonce));

    const std::string name = hex_text(_derived(*key, NAME_LABEL).substr(0, 12)) + ".dat";
    if (fs::is_directory(out, ec)) out /= name;
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) return fail("can't write " + out.string());
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (std::fclose(f) != 0 || !written) return fail("can't write " + out.string());
    std::printf("wrote %s (%zu bytes); on the update site it is /u/%s\n", out.c_str(), file.size(), name.c_str());
    return 0;
}
