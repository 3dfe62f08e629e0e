// Runs a program the way a user would, for whole-program tests: arguments,
// environment, working folder and standard input in; standard output,
// standard error and the exit status out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

struct RunOptions {
    std::vector<std::string> args;  // after the program's own name
    // The name the program is started under (argv[0]); the program's path by default.
    std::optional<std::string> argv0;
    // Changes to the inherited environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> cwd;  // working folder; the test's own by default
    // Bytes on standard input, which then ends; nothing: standard input is empty.
    std::optional<std::string> input;
    // The program is killed when it runs longer than this.
    double timeout = 30.0;
    // Send Ctrl+C's signal once this text has appeared on standard output or
    // standard error (the program has reached the point to interrupt).
    std::optional<std::string> interrupt_when;
};

struct RunResult {
    int status = -1;       // exit status, or -1 when it did not exit by itself
    int signal = 0;        // the signal that ended it, or 0
    bool timed_out = false;
    bool interrupted = false;  // interrupt_when was met and the signal sent
    long max_rss_kb = 0;       // the program's peak resident memory (POSIX), in KiB
    std::string out;
    std::string err;
};

// Runs `program` (a path) and waits for it to end. Never throws for what the
// program does; throws std::runtime_error when it cannot be started.
RunResult run_program(const std::string& program, const RunOptions& options = {});

}  // namespace velkor::test
