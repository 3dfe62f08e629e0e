/*
 * Derives the notices address from the host name inside the update site's base address.
 */
#include "firmware/update_site.h"

namespace velkor {

std::string update_site_host() {
    std::string_view s = UPDATE_SITE;
    auto start = s.find("://");
    s = start == std::string_view::npos ? s : s.substr(start + 3);
    // A port or a path ends the host.
    auto end = s.find_first_of("/:");
    return std::string(end == std::string_view::npos ? s : s.substr(0, end));
}

std::string notices_url() { return "https://" + update_site_host() + "/legal/velkor/"; }

}  // namespace velkor
