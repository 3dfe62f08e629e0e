/*
 * Holds what an HTTPS request needs on either platform: the short form of fetch, the scheme tests
 * for redirects and the place of the CA bundle. A folder given to set_ca_bundle_folder replaces
 * the executable's own for later lookups, until an empty optional clears it. One mutex guards that
 * setting.
 */
#include "firmware/https.h"

#include <mutex>

#include "core/bytes.h"
#include "core/constants.h"
#include "core/platform.h"

namespace velkor {

namespace {

std::mutex folder_mutex;
std::optional<std::filesystem::path> folder_override;

}  // namespace

FetchTooLarge::FetchTooLarge(uint64_t limit)
    : FetchError("the answer is longer than " + std::to_string(limit) + " bytes"), limit_(limit) {}

Bytes fetch(const std::string& url, double timeout) {
    FetchOptions options;
    options.timeout = timeout;
    return fetch(url, options);
}

std::string insecure_redirect_text() { return "the site sent the request on to an address that is not https://"; }

// substr clamps its count, so a text shorter than the scheme simply compares unequal.
bool is_https(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

bool leaves_https(std::string_view location) {
    return location.find("://") != std::string_view::npos && !is_https(location);
}

std::string user_agent() { return "Velkor-Console/" + std::string(APP_VERSION); }

void set_ca_bundle_folder(const std::optional<std::filesystem::path>& folder) {
    std::lock_guard<std::mutex> lock(folder_mutex);
    folder_override = folder;
}

std::filesystem::path ca_bundle_path() {
    {
        std::lock_guard<std::mutex> lock(folder_mutex);
        if (folder_override) return *folder_override / "cacert.pem";
    }
    std::optional<std::filesystem::path> exe = executable_path();
    return exe ? exe->parent_path() / "cacert.pem" : std::filesystem::path("cacert.pem");
}

}  // namespace velkor
