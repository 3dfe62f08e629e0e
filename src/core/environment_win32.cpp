#include "core/environment.h"

#include <cstdlib>

namespace velkor {

std::optional<std::string> get_env(const std::string& name) {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

// _putenv_s keeps the C runtime's copy (what getenv reads) and the process's
// own environment block (what child programs inherit) in step. An empty value
// removes the variable there, so an empty value cannot be stored.
void set_env(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

void unset_env(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace velkor
