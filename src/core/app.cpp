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

void print_trace(const std::exception& e) {
    std::string text = "Velkor-Console stopped on an unexpected error:\n  " + error_type_name(e) + ": " +
                       e.what() + "\n";
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Steps 1 to 5 of the exit path; -130 marks the uncaught interrupt.
int outcome(const std::function<int()>& body) {
    try {
        return body();
    } catch (const ExitRequest& req) {
        const auto& v = req.value();
        if (std::holds_alternative<int>(v)) return std::get<int>(v);
        if (std::holds_alternative<std::string>(v)) {
            print_line(std::get<std::string>(v));
            return 1;
        }
        return 0;
    } catch (const Interrupted&) {
        std::fflush(stdout);
        std::fputs("Velkor-Console: interrupted (Ctrl+C)\n", stderr);
        std::fflush(stderr);
        return -130;
    } catch (const std::exception& e) {
        print_trace(e);
        return 1;
    } catch (...) {
        std::fflush(stdout);
        std::fputs("Velkor-Console stopped on an unexpected error:\n  unknown error\n", stderr);
        std::fflush(stderr);
        return 1;
    }
}

// Step 6: a double-clicked program's window would vanish with the message.
void wait_for_enter() {
    std::fputs("\nPress Enter to close this window.", stdout);
    std::fflush(stdout);
    try {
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
    int status = outcome(body);
    if (status == -130) return 130;
    if (status != 0 && g_window_query()) wait_for_enter();
    return status;
}

void run_app(const std::function<int()>& body) {
    int status = exit_status_of(body);
    std::fflush(stdout);
    std::fflush(stderr);
    // Background threads may still be running: end without running static
    // destructors under them.
    exit_now(status);
}

}  // namespace velkor
