// The process's environment variables.
#pragma once

#include <optional>
#include <string>

namespace velkor {

// The variable's value, or nothing when it is not set.
std::optional<std::string> get_env(const std::string& name);

// Sets the variable for this process and the programs it starts.
void set_env(const std::string& name, const std::string& value);

// Removes the variable.
void unset_env(const std::string& name);

}  // namespace velkor
