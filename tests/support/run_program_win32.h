// Windows: run_program (support/run_program.h) with the process creation
// flags given, such as CREATE_NEW_CONSOLE (a console window of the program's
// own) or DETACHED_PROCESS (no console at all).
#pragma once

#include "support/run_program.h"

namespace velkor::test {

RunResult run_program_with_flags(const std::string& program, const RunOptions& options, unsigned long flags);

// This test program's own path, for tests that run a copy of it.
std::string this_program();

}  // namespace velkor::test
