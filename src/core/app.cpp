#include "core/app.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"
#include "core/platform.h"

namespace velkor {

namespace {

void to_stderr(const std::string& text) {
    TerminalWrite writing;
    // Whatever the program printed comes first, its progress line ended.
    end_progress_line();
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A trace: what happened, then the error's kind and its text.
void print_trace(const std::string& heading, const std::string& kind, const std::string& text) {
    to_stderr(heading + "\n  " + kind + ": " + text + "\n");
}

struct Outcome {
    int status = 0;
    bool interrupted = false;
};

// How the program's body ended, as an exit status: its own status, an exit
// request (with its text printed), an interrupt (130) or an unexpected error
// (its trace printed, 1).
Outcome outcome(const std::function<int()>& body) {
    try {
        return {body()};
    } catch (const ExitRequest& req) {
        const auto& v = req.value();
        if (std::holds_alternative<int>(v)) return {std::get<int>(v)};
        if (std::holds_alternative<std::string>(v)) {
            // The status is 1 whether or not standard output still takes the text.
            try {
                print_line(std::get<std::string>(v));
            } catch (const std::exception&) {
            }
            return {1};
        }
        return {0};
    } catch (const Interrupted& e) {
        // A termination signal is reported by the process ending with it.
        if (!termination_signal())
            print_trace("Velkor-Console stopped by Ctrl+C.", error_kind_name(e), e.what());
        return {130, true};
    } catch (const std::exception& e) {
        print_trace("Velkor-Console stopped on an unexpected error:", error_kind_name(e), e.what());
        return {1};
    } catch (...) {
        print_trace("Velkor-Console stopped on an unexpected error:", "unknown error", "(no details)");
        return {1};
    }
}

// On Windows, before a failed run ends: a double-clicked program's window
// would vanish with the message.
// End of input or Ctrl+C ends the wait as well as Enter does; a standard
// output that refuses the prompt ends it at once, leaving the status as it is.
void wait_for_enter() {
    try {
        write_stdout("\nPress Enter to close this window.");
        std::string ignored;
        std::getline(std::cin, ignored);
    } catch (...) {
    }
}

WindowQuery g_window_query = &own_console_window;

}  // namespace

WindowQuery set_window_query(WindowQuery query) {
    WindowQuery old = g_window_query;
    g_window_query = query;
    return old;
}

int exit_status_of(const std::function<int()>& body) {
    Outcome o = outcome(body);
    if (o.interrupted) return o.status;
    if (o.status != 0 && g_window_query()) wait_for_enter();
    return o.status;
}

void run_app(const std::function<int()>& body) {
    int status = exit_status_of(body);
    {
        TerminalWrite writing;
        std::fflush(stdout);
        std::fflush(stderr);
    }
    // Ended from outside: whatever the body made of it, the caller sees the signal.
    end_if_terminated();
    // Background threads may still be running: end without running static
    // destructors under them.
    exit_now(status);
}

}  // namespace velkor
