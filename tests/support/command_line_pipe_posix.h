// The line protocol of the tests' helper processes (the adapter simulator,
// the stand-in BlueZ): one command line goes out, one answer line comes back.
#pragma once

#include <string>

namespace velkor::test {

// The next line from `from` (without its LF), gathered in `buffer`; throws
// std::runtime_error naming `who` when none comes within `timeout` seconds
// or the process ends.
std::string read_answer_line(int from, std::string& buffer, double timeout, const std::string& who);

// Writes `line` to `to` and returns the answer line; an answer beginning
// "error: " is thrown as std::runtime_error. Callers serialise their calls.
std::string send_command(int to, int from, std::string& buffer, const std::string& line, double timeout,
                         const std::string& who);

}  // namespace velkor::test
