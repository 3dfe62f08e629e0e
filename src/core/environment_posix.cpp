/*
 * Reads and changes the process's environment through the C library, handing values out as copies
 * that later changes cannot touch.
 */
#include "core/environment.h"

#include <cstdlib>

namespace velkor {

std::optional<std::string> get_env(const std::string& name) {
    // A variable set to nothing gives an empty string, not nullopt.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

// The final 1 replaces an existing value.
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace velkor
