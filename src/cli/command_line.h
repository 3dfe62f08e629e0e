// The command line of Velkor-Console.
#pragma once

#include <optional>
#include <string>

namespace velkor {

struct CommandLine {
    std::string command = "console";
    std::optional<std::string> file;
    bool clear = false;
    std::optional<std::string> port;
    bool choose = false;
    std::optional<std::string> update_url;
    bool notices = false;
    bool verbose = false;
};

// Parses argv (argv[0] is the program). Help: text on stdout, ExitRequest(0).
// Usage error: usage line and "PROG: error: MSG" on stderr, ExitRequest(2).
CommandLine parse_command_line(int argc, const char* const* argv);

// A usage error raised after parsing (" needs a file").
[[noreturn]] void usage_error(const std::string& message);

}  // namespace velkor
