// Asking the user for a file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor {

// Lets a caller ask the user for a file to open or a name to save under; the result is empty when
// none was chosen. Keyboard is only declared, since a reference to it needs no definition.
class Keyboard;

using PatternPair = std::pair<std::string, std::string>;  // (label, "*.txt *.bas")

std::optional<std::string> pick_file(Keyboard& kbd, const std::string& title,
                                     const std::vector<PatternPair>& patterns,
                                     const std::optional<std::string>& start_dir = std::nullopt,
                                     bool only_listed = false);

std::optional<std::string> pick_save_file(Keyboard& kbd, const std::string& title,
                                          const std::string& default_name,
                                          const std::optional<std::string>& start_dir = std::nullopt);

}  // namespace velkor
