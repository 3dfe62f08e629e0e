/*
 * Obtains the firmware catalog and the packages it lists. The catalog key comes from the key
 * module or a JSON key file, and from it are derived the default address, the cipher key and the
 * MAC key. A catalog is fetched, authenticated, decrypted and parsed, in that order, and its
 * address supplies the base from which packages are downloaded. Failures reach the user as
 * UserError, while Interrupted passes through the direct calls unchanged. The time and size bounds
 * are shared by all threads under a mutex.
 */
#include "firmware/catalog.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/environment.h"
#include "core/errors.h"
#include "core/event.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/user_files.h"
#include "firmware/chacha20.h"
#include "firmware/crypto.h"
#include "firmware/https.h"
#include "firmware/key_module.h"
#include "firmware/update_site.h"
#include "firmware/version.h"

namespace velkor {

namespace {

const char* const KEY_FILE_NAME = "pendrake-keys.json";

// The value 0 to 15 of a digit in either case, or -1 for another character; decode_hex relies on
// the negative result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Tests the characters directly: std::isspace would depend on the locale and is undefined for a
// negative char.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The key file's text, or nothing when it cannot be read.
std::optional<Bytes> read_key_file() {
    std::optional<std::string> env = get_env("PENDRAKE_KEYS");
    // An empty variable counts as unset. Whichever path is chosen may be a folder, in which case
    // the key file is looked for inside it.
    std::filesystem::path path = env && !env->empty() ? native_path(*env) : home_folder() / ".pendrake-keys";
    std::error_code ec;
    // With an error code passed, a path that does not exist gives false here instead of throwing,
    // and the read below then fails.
    if (std::filesystem::is_directory(path, ec)) path /= KEY_FILE_NAME;
    try {
        return read_whole_file(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Follows products, then the entry for PRODUCT_ID, then catalog_key, checking the kind at each
// step because find and get on the wrong kind of JSON value would not give a usable result. Any
// mismatch ends as "no key", never as an exception from the parser.
std::optional<Bytes> key_from_file() {
    std::optional<Bytes> text = read_key_file();
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // A byte-order mark is not JSON.
    if (text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The last argument turns parser exceptions off; bad JSON comes back as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    // Values of other kinds than the key file's shape give no key either.
    if (!doc.is_object()) return std::nullopt;
    auto products = doc.find("products");
    if (products == doc.end() || !products->is_object()) return std::nullopt;
    auto entry = products->find(std::string(PRODUCT_ID));
    if (entry == products->end() || !entry->is_object()) return std::nullopt;
    auto key = entry->find("catalog_key");
    if (key == entry->end() || !key->is_string()) return std::nullopt;
    return decode_hex(key->get<std::string>());
}

// Guards bounds_in_force, which a background fetch may read while another thread sets it.
std::mutex bounds_mutex;
SiteBounds bounds_in_force;

std::string host() { return update_site_host(); }

std::string damaged() { return "The firmware list from " + host() + " is damaged or not genuine"; }

// The reason of a failed request as the user's messages show it: the
// server's words, or the network library's, which may quote the address.
std::string why(const std::exception& e) {
    if (auto* f = dynamic_cast<const FetchError*>(&e); f && !f->reason().empty()) return visible(f->reason());
    return visible(e.what());
}

}  // namespace

// Returns a copy made under the lock, so a fetch works with one consistent set of bounds even if
// they are replaced meanwhile.
SiteBounds site_bounds() {
    std::lock_guard<std::mutex> lock(bounds_mutex);
    return bounds_in_force;
}

void set_site_bounds(const SiteBounds& bounds) {
    std::lock_guard<std::mutex> lock(bounds_mutex);
    bounds_in_force = bounds;
}

std::optional<Bytes> decode_hex(std::string_view text) {
    Bytes out;
    // The first digit of a pair while its second is awaited, -1 between pairs. For "4a 0F", 4 is
    // held, then 4 << 4 | 10 gives 0x4A; the blank is accepted because nothing is held, and 0x0F
    // follows.
    int high = -1;
    for (char c : text) {
        if (is_blank(c)) {
            // Only between pairs.
            if (high >= 0) return std::nullopt;
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<char>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

// A module key that is present but not valid hexadecimal gives nothing; the key file is consulted
// only when there is no module key at all.
std::optional<Bytes> catalog_key_with(std::optional<std::string_view> module_key) {
    if (module_key) return decode_hex(*module_key);
    return key_from_file();
}

std::optional<Bytes> catalog_key() { return catalog_key_with(key_module_catalog_key()); }

Bytes _derived(const Bytes& key, std::string_view label) { return hmac_sha256(key, Bytes(label)); }

// Empty values count as unset at both levels. The default file name is the hexadecimal form of the
// first 12 bytes of a digest of NAME_LABEL, so a different key leads to a different address.
std::string update_url(const Settings& cfg, const Bytes& key) {
    std::optional<std::string> env = get_env("VELKOR_UPDATE_URL");
    if (env && !env->empty()) return *env;
    std::optional<std::string> setting = cfg.is_object() ? setting_text(cfg, "update_url") : std::nullopt;
    if (setting && !setting->empty()) return *setting;
    return std::string(UPDATE_SITE) + hex_text(_derived(key, NAME_LABEL).substr(0, 12)) + ".dat";
}

Catalog open_catalog_file(const Bytes& file, const Bytes& key) {
    // Layout: 8 bytes of magic, 12 of nonce, the ciphertext, 32 of tag. The shortest accepted file
    // is thus 52 bytes, with an empty ciphertext. In a file of 100 bytes the tag starts at 68 and
    // the ciphertext fills bytes 20 to 67.
    const size_t head = CATALOG_MAGIC.size() + CATALOG_NONCE;
    // This check must stay first: the subtraction and the substr calls below count on the file
    // being at least this long.
    if (file.size() < head + CATALOG_TAG) throw UserError(damaged());
    if (std::string_view(file).substr(0, CATALOG_MAGIC.size()) != CATALOG_MAGIC) throw UserError(damaged());
    const Bytes mac_key = _derived(key, MAC_LABEL);
    const size_t body = file.size() - CATALOG_TAG;
    // The tag covers the magic, the nonce and the ciphertext, and is compared before anything is
    // decrypted, so the parser sees only text made with this key.
    if (!digests_equal(hmac_sha256(mac_key, file.substr(0, body)), file.substr(body))) throw UserError(damaged());

    const Bytes plain = _chacha20(_derived(key, CIPHER_LABEL), file.substr(CATALOG_MAGIC.size(), CATALOG_NONCE),
                                  file.substr(head, body - head));
    if (!is_valid_utf8(plain)) throw CatalogTextError("the firmware list is not UTF-8 text");
    // JSON text has no byte-order mark (the parser would skip one).
    if (plain.starts_with("\xEF\xBB\xBF")) throw CatalogTextError("the firmware list begins with a byte-order mark");
    return nlohmann::json::parse(plain);
}

// The counterpart of open_catalog_file, with the same layout and labels. A nonce that is not 12
// bytes makes _chacha20 throw std::invalid_argument.
Bytes make_catalog_file(const std::string& json_text, const Bytes& key, const Bytes& nonce) {
    Bytes file(CATALOG_MAGIC);
    file += nonce;
    file += _chacha20(_derived(key, CIPHER_LABEL), nonce, json_text);
    // The digest is computed before it is appended, so it covers all that precedes it but not
    // itself.
    file += hmac_sha256(_derived(key, MAC_LABEL), file);
    return file;
}

// Each stage has its own wording for the user: no key, site not reached, or damaged list. A site
// that answers with an unusable file is therefore not reported as unreachable.
CatalogResult fetch_catalog(const Settings& cfg) {
    std::optional<Bytes> key = catalog_key();
    if (!key) throw UserError("This copy of the program can't check " + host() + " for firmware");
    const std::string url = update_url(cfg, *key);
    const SiteBounds bounds = site_bounds();
    FetchOptions options;
    options.total = bounds.catalog_seconds;
    options.max_bytes = bounds.catalog_bytes;
    Bytes file;
    try {
        // The handlers below go from special to general: an interruption must stay one, and an
        // oversized file means damage, not a connection failure.
        file = fetch(url, options);
    } catch (const Interrupted&) {
        throw;
    } catch (const FetchTooLarge&) {
        // No real catalog comes near the bound.
        throw UserError(damaged());
    } catch (const std::exception& e) {
        throw UserError("Couldn't reach " + host() + " (" + why(e) + ")");
    }
    CatalogResult result;
    try {
        result.catalog = open_catalog_file(file, *key);
    } catch (const CatalogTextError&) {
        // Signed as it is, but no catalog can be read from it: for the user
        // that is a damaged list like any other.
        throw UserError(damaged());
    } catch (const nlohmann::json::exception&) {
        throw UserError(damaged());
    }
    // Packages lie beside the catalog, whatever address was used: "site/fw/list.dat" gives the
    // base "site/fw/".
    const size_t slash = url.rfind('/');
    result.base = (slash == std::string::npos ? std::string() : url.substr(0, slash)) + "/";
    return result;
}

std::function<CatalogResult()> start_catalog_fetch(const Settings& cfg, const ThreadStarter& start) {
    // Written once by the fetch thread before it sets `done`; read only after.
    struct Box {
        std::optional<CatalogResult> ok;
        std::optional<UserError> err;
        Event done;
    };
    // Shared by the thread and the returned function, so it lives until both are finished with it,
    // even if the caller drops the function without waiting.
    auto box = std::make_shared<Box>();
    // The thread reads its own copy of the settings, so the caller may change
    // its object while the fetch runs.
    start([box, cfg = Settings(cfg)] {
        // Every exception has to end in the box: one that escaped would skip done.set() and leave
        // the waiting function looping forever.
        try {
            box->ok = fetch_catalog(cfg);
        } catch (const UserError& e) {
            box->err = e;
        } catch (const Interrupted&) {
            box->err = UserError("Couldn't reach " + host() + " (interrupted)");
        } catch (const std::exception& e) {
            box->err = UserError("Couldn't reach " + host() + " (" + visible(e.what()) + ")");
        } catch (...) {
            box->err = UserError("Couldn't reach " + host() + " (unknown error)");
        }
        // Must come last: it tells the reader that either ok or err has been filled.
        box->done.set();
    });
    return [box]() -> CatalogResult {
        // A wait that runs out merely starts again; the length of the fetch is bounded by
        // fetch_catalog's own options.
        while (!box->done.wait(3600.0)) {
        }
        // The box keeps its contents, so calling the function again gives the same result or
        // error.
        if (box->err) throw *box->err;
        return *box->ok;
    };
}

Bytes download(const nlohmann::json& entry, const std::string& base, double timeout) {
    // Throws FetchError for a missing or non-text field; called inside the try block below, it
    // ends as "The download failed".
    const auto text = [&entry](const char* key) -> std::string {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string())
            throw FetchError(std::string("the firmware list gives no text for \"") + key + "\"");
        return it->get<std::string>();
    };
    std::string version = entry.is_object() && entry.contains("version") && entry["version"].is_string()
                              ? entry["version"].get<std::string>()
                              : std::string();
    say("[downloading firmware " + visible(version) + "...]");
    // The entry's size bounds the body: a byte more and it is damaged. An
    // entry without a usable size can match no body, so none is taken.
    std::optional<uint64_t> size;
    // Negative numbers are excluded because they would turn into huge unsigned sizes; fractions
    // and text leave the size unset.
    if (entry.is_object()) {
        const auto it = entry.find("size");
        if (it != entry.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<long long>() >= 0))
            size = it->get<uint64_t>();
    }
    const SiteBounds bounds = site_bounds();
    FetchOptions options;
    options.timeout = timeout;
    options.max_bytes = size.value_or(0);
    // With the default bounds, a package of 1 MiB (1048576 bytes) is allowed 60 + 1048576 / 2048 =
    // 572 seconds.
    options.total = bounds.package_seconds + static_cast<double>(size.value_or(0)) / bounds.package_rate;
    Bytes data;
    try {
        // Checked inside the try so that the user gets the ordinary failure message; past this
        // block the entry is known to be an object.
        if (!entry.is_object()) throw FetchError("the firmware list entry is not an object");
        data = fetch(base + text("file"), options);
    } catch (const Interrupted&) {
        throw;
    } catch (const FetchTooLarge&) {
        throw UserError("The download was damaged: try again");
    } catch (const std::exception& e) {
        throw UserError("The download failed (" + why(e) + ")");
    }
    // The bound given to fetch stops only a body that is too long; this catches a short one, and
    // an entry with no usable size.
    if (!size || *size != data.size()) throw UserError("The download was damaged: try again");
    const auto digest = entry.find("sha256");
    // The digests are compared as text, so the entry must write its digest in the same letter case
    // as hex_text.
    if (digest == entry.end() || !digest->is_string() || hex_text(sha256(data)) != digest->get<std::string>())
        throw UserError("The download was damaged: try again");
    return data;
}

}  // namespace velkor
