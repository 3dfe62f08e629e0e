/*
 * Answers the platform questions on POSIX: the home folder is a non-empty HOME, else the user
 * database's entry, else the current folder, while the console window questions have fixed
 * answers.
 */
#include "core/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velkor {

std::filesystem::path home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool own_console_window() { return false; }

void prepare_console() {}

std::string system_error_text(int code) { return std::strerror(code); }

void exit_now(int status) { std::_Exit(status); }

}  // namespace velkor
