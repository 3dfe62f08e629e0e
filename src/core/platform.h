// Small questions to the operating system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velkor {

// The user's home folder as the system gives it now.
std::filesystem::path home_folder();

// The running executable's own path, symbolic links resolved.
std::optional<std::filesystem::path> executable_path();

// True when standard input is a terminal.
bool stdin_is_terminal();

// Windows: true when this program's console window holds no other program
// (started by a double-click). False elsewhere and on any failure.
bool own_console_window();

// Windows: runs the C runtime's system("") once, which makes the console
// interpret escape sequences. Nothing elsewhere.
void prepare_console();

// The system's text for an error number (strerror / FormatMessage).
std::string system_error_text(int code);

// Ends the process at once with the status, without the exit path.
[[noreturn]] void exit_now(int status);

}  // namespace velkor
