// The firmware catalog on the update site: its key, its address, the file
// that holds it, fetching it (also in the background) and downloading a
// release it lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/thread_start.h"

namespace velkor {

// The labels from which the file name, the cipher key and the MAC key are
// derived; whatever publishes a catalog uses the same three.
inline constexpr std::string_view NAME_LABEL = "catalog-name";
inline constexpr std::string_view CIPHER_LABEL = "catalog-enc";
inline constexpr std::string_view MAC_LABEL = "catalog-mac";

inline constexpr std::string_view CATALOG_MAGIC = "PDCAT001";
inline constexpr size_t CATALOG_NONCE = 12;
inline constexpr size_t CATALOG_TAG = 32;

// The decrypted catalog: any JSON value (an object with "versions" when well formed).
using Catalog = nlohmann::json;

struct CatalogResult {
    Catalog catalog;
    std::string base;  // the catalog's address up to and including its last "/"
};

// Hexadecimal text to bytes: pairs of digits in either case, white space
// between pairs skipped. Nothing for an odd number of digits or another character.
std::optional<Bytes> decode_hex(std::string_view text);

// The catalog key: the key module's, else the key file's; nothing when there
// is none. Read anew on every call; never printed.
std::optional<Bytes> catalog_key();
// The same with the key module given (tests): nothing means a build without it.
std::optional<Bytes> catalog_key_with(std::optional<std::string_view> module_key);

// HMAC-SHA256 of the label's bytes under the key.
Bytes _derived(const Bytes& key, std::string_view label);

// VELKOR_UPDATE_URL, else the settings key update_url, else the default
// address on the update site for this key.
std::string update_url(const Settings& cfg, const Bytes& key);

// Checks a catalog file (length, magic, tag) and decrypts and parses it.
// Throws UserError when the file is damaged or not genuine; a genuine file
// whose text is not UTF-8 or not JSON throws CatalogTextError or the
// parser's own error.
Catalog open_catalog_file(const Bytes& file, const Bytes& key);

// A genuine catalog whose decrypted text is not UTF-8.
class CatalogTextError : public AppError {
public:
    using AppError::AppError;
};

// Makes a catalog file (the publisher's side, and the tests').
Bytes make_catalog_file(const std::string& json_text, const Bytes& key, const Bytes& nonce);

// How far the update site may go. A catalog file past `catalog_bytes` is
// refused as damaged, and a package as soon as it runs past its entry's
// size. A fetch ends after `catalog_seconds` (the catalog) or
// `package_seconds` plus the entry's size at `package_rate` bytes a second (a
// package) however the server sends, besides the 30 s bound on every wait.
struct SiteBounds {
    uint64_t catalog_bytes = 1024 * 1024;
    double catalog_seconds = 60;
    double package_seconds = 60;
    double package_rate = 2048;
};
// The bounds in force (the defaults above); tests shorten the times.
SiteBounds site_bounds();
void set_site_bounds(const SiteBounds& bounds);

// Fetches, checks and decrypts the catalog. UserError when there is no key,
// the site cannot be reached or the file is damaged (its text not UTF-8 or
// not JSON included, and a file longer than site_bounds() allows).
CatalogResult fetch_catalog(const Settings& cfg);

// Fetches the catalog on a background thread started by `start`; the returned
// function waits for it and gives its result or raises its UserError (every
// failure is one).
std::function<CatalogResult()> start_catalog_fetch(const Settings& cfg, const ThreadStarter& start = start_detached);

// Downloads a release's package and checks its length and SHA-256 digest.
// Says "[downloading firmware VERSION...]" first. UserError on failure, also
// as soon as the body runs past the entry's size. `timeout` bounds each wait
// for data; site_bounds() the whole download.
Bytes download(const nlohmann::json& entry, const std::string& base, double timeout = 30);

}  // namespace velkor
