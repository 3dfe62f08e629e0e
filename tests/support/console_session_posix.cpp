/*
 * Runs the console against a simulated adapter for one test: the constructor starts the simulator,
 * then the console on its port, and started() must succeed before keys are typed, answer() replies
 * to questions and quit() checks the ending.
 */
#include "support/console_session_posix.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/paths.h"

namespace velkor::test {

namespace {

const std::string F10_KEY = "\x1b[21~";

}  // namespace

ConsoleSession::ConsoleSession(std::vector<std::string> sim_args,
                               const std::function<void(const ScratchFolder&)>& prepare)
    : sim(std::move(sim_args)) {
    if (prepare) prepare(home);
    // Built here and not in the initialiser list, since `prepare` has to fill `home` first; `sim`
    // already exists, so its path can be passed.
    term = std::make_unique<PtyTerminal>(console_exe(), std::vector<std::string>{"--port", sim.path()},
                                         std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                            {"DISPLAY", ""},
                                                                            {"WAYLAND_DISPLAY", ""},
                                                                            {"VELKOR_UPDATE_URL", ""}});
}

bool ConsoleSession::started() {
    return term->wait_for("[connected to " + sim.path() + "]\r\n", 30) && term->wait_raw_mode(30);
}

void ConsoleSession::quit() {
    // Taken before the key goes out, so that only output after it can match.
    const size_t from = term->mark();
    term->type(F10_KEY);
    // Said once the terminal has its own mode back, which adds a CR.
    EXPECT_TRUE(term->wait_for("\r\r\n[closed]\r\r\n", 5, from));
    EXPECT_EQ(term->wait_exit(10), std::optional<int>(0));
}

bool ConsoleSession::answer(const std::string& question, const std::string& text, size_t from, double timeout) {
    // Line mode is awaited only after the question has shown; if either wait fails, nothing is
    // typed.
    if (!term->wait_for(question, timeout, from) || !term->wait_line_mode(10)) return false;
    term->type(text);
    return true;
}

}  // namespace velkor::test
