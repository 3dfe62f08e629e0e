// What starting another program from a test takes on POSIX systems, for the
// helpers that fork and exec one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

// This process's environment with `changes`: a value sets the variable,
// nothing removes it.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Pointers to the strings and a null pointer after them, as execve takes
// them; valid while `strings` is unchanged.
std::vector<char*> exec_pointers(std::vector<std::string>& strings);

// In the forked child, before execve: the signals a program started from a
// shell finds at their defaults, and none blocked. Safe after fork in a
// threaded process.
void reset_signals_for_exec();

}  // namespace velkor::test
