// The console as a user runs it, on a pseudo-terminal, with the adapter
// simulator as the adapter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/pty_terminal_posix.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

namespace velkor::test {

struct ConsoleSession {
    ScratchFolder home;
    SimProcess sim;
    std::unique_ptr<PtyTerminal> term;

    // The simulator started with `sim_args`; the console in `home`, with no
    // desktop for its dialogs and the update site's built-in location.
    // `prepare` fills `home` before the console starts: what the console
    // reads as it starts (its settings) must be there before it looks.
    explicit ConsoleSession(std::vector<std::string> sim_args = {},
                            const std::function<void(const ScratchFolder&)>& prepare = {});
    // The terminal is in raw mode before the console shows anything (its
    // line ends are the program's own, CR LF): switching to it throws away
    // what was typed before, and every key typed from the help on counts.
    bool started();
    // Presses F10 and expects "[closed]" and status 0.
    void quit();
    // Answers a job's question once it shows after `from` and the terminal
    // reads a line; false when the question never came.
    bool answer(const std::string& question, const std::string& text, size_t from, double timeout = 20.0);
};

}  // namespace velkor::test
