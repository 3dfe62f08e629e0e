// Where firmware comes from.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// The update site's base address.
inline constexpr std::string_view UPDATE_SITE = "https://updates.example.com/u/";

// The host name of UPDATE_SITE, as messages and help texts name the site.
std::string update_site_host();

// The notices page, on the update site's host.
std::string notices_url();

inline constexpr std::string_view PKG_EXT = ".vfw";
inline constexpr std::string_view FIRST_SIGNED = "0.9.5";

}  // namespace velkor
