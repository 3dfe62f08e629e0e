/*
 * Hands tests the paths held in VELKOR_ macros, which the build has to define.
 */
#include "support/paths.h"

namespace velkor::test {

std::string console_exe() { return VELKOR_CONSOLE_EXE; }
std::string sim_exe() { return VELKOR_SIM_EXE; }
std::string source_dir() { return VELKOR_SOURCE_DIR; }
std::string make_catalog_exe() { return VELKOR_MAKE_CATALOG_EXE; }

}  // namespace velkor::test
