// Macro files, macro commands and text typing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/port.h"

namespace velkor {

inline constexpr size_t BLE_TYPE_LIMIT = 61440;
inline constexpr std::string_view MACROS_END = "[end of macros]";

// Home as a VT terminal sends it: the adapter types what follows on the
// Apple II, up to End. The text waits the pause so the adapter is ready for it.
inline constexpr std::string_view TYPING_START = "\x1b[1~";
inline constexpr double TYPING_START_PAUSE = 0.3;

using MacroPair = std::pair<std::string, std::string>;

std::vector<MacroPair> read_macro_file(const std::string& path);
void save_macros(Port& ser, const std::string& path);
// False when the adapter stopped answering before every macro was sent.
bool load_macros(Port& ser, const std::string& path, bool clear = false);

// `ser` may be null.
void check_type_size(const Port* ser, const Bytes& text);
void type_file(Port& ser, const std::string& path, bool wait_until_typed = true);

}  // namespace velkor
