// The pieces of the file pickers, with the system passed in so that every
// way can be tried on any system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/file_picker.h"
#include "core/connections.h"

namespace velkor {

// A child program's run: whether it started, whether it ran past its time
// limit (then it was stopped), its exit status and what it printed.
struct ChildRun {
    bool started = false;
    bool timed_out = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Runs args[0] (looked up on PATH) with the other arguments as they are, no
// shell between; standard input inherited, standard output and error
// captured. `timeout` <= 0: no limit. On the main thread Ctrl+C stops the
// child and throws Interrupted.
ChildRun run_child(const std::vector<std::string>& args, double timeout);

// The AppleScript string literal for `t`.
std::string _applescript_text(const std::string& t);

// The commands given to the macOS dialog.
std::string _macos_open_command(const std::string& title, const std::vector<PatternPair>& patterns,
                                const std::optional<std::string>& start_dir, bool only_listed);
std::string _macos_save_command(const std::string& title, const std::string& default_name,
                                const std::optional<std::string>& start_dir);

// Runs a dialog command through osascript: the path, "" when the user
// cancelled, nothing when the dialog could not be shown.
std::optional<std::string> _run_macos_dialog(const std::string& cmd);

std::optional<std::string> _pick_file_macos(const std::string& title, const std::vector<PatternPair>& patterns,
                                            const std::optional<std::string>& start_dir, bool only_listed);

// The desktop dialog: the path, "" when the user cancelled, nothing when no
// dialog could be shown. One per system.
std::optional<std::string> _desktop_open_dialog(const std::string& title, const std::vector<PatternPair>& patterns,
                                                const std::optional<std::string>& start_dir);
std::optional<std::string> _desktop_save_dialog(const std::string& title, const std::string& default_name,
                                                const std::optional<std::string>& start_dir);

// A path typed at the terminal: blanks, then double and single quotes
// taken off both ends; nothing for an empty answer.
std::optional<std::string> _typed_path(const LineReader& ask, const std::string& question);

// The pickers for a given system, asking through `ask` for the typed path.
std::optional<std::string> _pick_file_on(Platform platform, const LineReader& ask, const std::string& title,
                                         const std::vector<PatternPair>& patterns,
                                         const std::optional<std::string>& start_dir, bool only_listed);
std::optional<std::string> _pick_save_file_on(Platform platform, const LineReader& ask, const std::string& title,
                                              const std::string& default_name,
                                              const std::optional<std::string>& start_dir);

}  // namespace velkor
