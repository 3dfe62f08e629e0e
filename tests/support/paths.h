// Where the built programs and the sources are, for tests that run them.
#pragma once

#include <string>

namespace velkor::test {

std::string console_exe();   // the built Velkor-Console
std::string sim_exe();       // the built adapter simulator
std::string source_dir();    // the project's source tree

}  // namespace velkor::test
