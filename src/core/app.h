// Start and exit: turns what main gives back into the process's exit status.
#pragma once

#include <functional>

namespace velkor {

// Runs `body` on the main thread and ends the process with the status of
// the exit path: body's result; an ExitRequest's number (text: printed, 1);
// an unexpected error's trace on stderr and 1; an uncaught Interrupted 130.
// On Windows a non-zero status (not 130) waits for Enter when the console
// window is the program's own. After a termination signal (POSIX) the
// process ends as killed by that signal instead, whatever the status. Never
// returns.
[[noreturn]] void run_app(const std::function<int()>& body);

// The exit path without ending the process: returns the status (tests).
int exit_status_of(const std::function<int()>& body);

// The question the exit path asks before waiting for Enter
// (own_console_window by default); tests put their own in its place.
using WindowQuery = bool (*)();
// Returns the query it replaces.
WindowQuery set_window_query(WindowQuery query);

}  // namespace velkor
