// Where the built programs and the sources are, for tests that run them.
#pragma once

#include <string>

namespace velkor::test {

std::string console_exe();   // the built Velkor-Console
std::string sim_exe();       // the built adapter simulator
std::string source_dir();    // the project's source tree
std::string make_catalog_exe();  // the built tools/make-catalog ("" where it is not built)

}  // namespace velkor::test
