// The entry point.
#pragma once

namespace velkor {

// Parses the command line and runs the command or the console; returns the
// status (0 or 1) or ends the run through an ExitRequest.
int entry_main(int argc, const char* const* argv);

}  // namespace velkor
