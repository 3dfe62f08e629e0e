// Asking the user for a file: the macOS dialog, a desktop dialog, or a path
// typed at the terminal, in that order.
#include "cli/file_picker.h"

#include <filesystem>
#include <sstream>

#include "cli/file_picker_impl.h"
#include "cli/keyboard.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/user_files.h"

namespace velkor {

namespace {

// Asks the user for a path by trying each way in turn, moving on only when a way could not be
// shown. Between the steps an optional string carries three answers: a path, an empty string for a
// cancel, and nothing for "try the next way". The two _on functions walk that chain and turn the
// empty string into nothing, so their callers see either a path or no choice. The command builders
// only assemble AppleScript text, which _run_macos_dialog runs as a child program.
constexpr double MACOS_DIALOG_LIMIT = 600.0;

// The error_code form makes a failed lookup count as "not a folder" instead of throwing.
bool is_folder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(native_path(path), ec);
}

// " default location (POSIX file ...)" for a start folder that exists.
std::string default_location(const std::optional<std::string>& start_dir) {
    if (!start_dir || start_dir->empty() || !is_folder(*start_dir)) return "";
    return " default location (POSIX file " + _applescript_text(*start_dir) + ")";
}

// The reader holds a reference, so it must not outlive the keyboard; here it lasts only for one
// picker call.
LineReader reader_of(Keyboard& kbd) {
    return [&kbd](const std::string& prompt) { return kbd.line(prompt); };
}

}  // namespace

std::string _applescript_text(const std::string& t) {
    std::string out = "\"";
    for (char c : t) {
        // Backslashes are escaped as well as quotes: otherwise a text ending in a backslash would
        // escape the closing quote. For example, a"b becomes "a\"b".
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string _macos_open_command(const std::string& title, const std::vector<PatternPair>& patterns,
                                const std::optional<std::string>& start_dir, bool only_listed) {
    std::vector<std::string> exts;
    // Only the first pattern pair limits the choice; later pairs are ignored here.
    if (only_listed && !patterns.empty()) {
        std::istringstream pieces(patterns.front().second);
        std::string piece;
        while (pieces >> piece) {
            // The length check drops a bare "*" or "*.", which name no extension. "*.txt *.bas"
            // leaves txt and bas, giving: of type {"txt", "bas"}.
            if (piece.size() > 2 && piece.compare(0, 2, "*.") == 0) exts.push_back(piece.substr(2));
        }
    }
    std::string cmd = "choose file with prompt " + _applescript_text(title);
    // With no extensions collected the clause is left out, so the dialog takes a file of any type.
    if (!exts.empty()) {
        cmd += " of type {";
        for (size_t i = 0; i < exts.size(); ++i) {
            if (i > 0) cmd += ", ";
            cmd += _applescript_text(exts[i]);
        }
        cmd += "}";
    }
    return cmd + default_location(start_dir);
}

std::string _macos_save_command(const std::string& title, const std::string& default_name,
                                const std::optional<std::string>& start_dir) {
    return "choose file name with prompt " + _applescript_text(title) + " default name " +
           _applescript_text(default_name) + default_location(start_dir);
}

std::optional<std::string> _run_macos_dialog(const std::string& cmd) {
    ChildRun run;
    try {
        // Each -e is one line of the script, and the last line's value is what osascript prints.
        // After 600 seconds the child is stopped and the run counts as not shown.
        run = run_child({"osascript", "-e", "activate", "-e", "set f to " + cmd, "-e", "POSIX path of f"},
                        MACOS_DIALOG_LIMIT);
    } catch (const Interrupted&) {
        // Caught ahead of the general handler so that Ctrl+C leaves the picker instead of opening
        // the next way of asking.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;  // could not even be started: the next way is tried
    }
    if (!run.started || run.timed_out) return std::nullopt;
    // osascript ends its output with a newline, which must not become part of the path.
    if (run.status == 0) return strip(run.out);
    // AppleScript reports a cancel as error -128. The empty string tells the caller to stop there,
    // while other failures fall through to nothing and the next way.
    if (run.err.find("-128") != std::string::npos) return std::string();  // the user cancelled
    return std::nullopt;
}

std::optional<std::string> _pick_file_macos(const std::string& title, const std::vector<PatternPair>& patterns,
                                            const std::optional<std::string>& start_dir, bool only_listed) {
    return _run_macos_dialog(_macos_open_command(title, patterns, start_dir, only_listed));
}

// Double quotes go before single ones, so "'a.txt'" loses both layers, but '"a.txt"' keeps its
// inner double quotes. An answer made only of quotes ends up empty and counts as a cancel.
std::optional<std::string> _typed_path(const LineReader& ask, const std::string& question) {
    std::string answer = strip(ask(question));
    while (!answer.empty() && answer.front() == '"') answer.erase(0, 1);
    while (!answer.empty() && answer.back() == '"') answer.pop_back();
    while (!answer.empty() && answer.front() == '\'') answer.erase(0, 1);
    while (!answer.empty() && answer.back() == '\'') answer.pop_back();
    if (answer.empty()) return std::nullopt;
    return answer;
}

// only_listed reaches just the macOS dialog; the desktop dialog gets the patterns as filters, and
// a typed path is not checked against them.
std::optional<std::string> _pick_file_on(Platform platform, const LineReader& ask, const std::string& title,
                                         const std::vector<PatternPair>& patterns,
                                         const std::optional<std::string>& start_dir, bool only_listed) {
    if (platform == Platform::MacOS) {
        // The test is whether the optional holds anything, not whether the path is non-empty, so a
        // cancel enters the branch and ends the asking.
        if (auto path = _pick_file_macos(title, patterns, start_dir, only_listed)) {
            if (path->empty()) return std::nullopt;
            return path;
        }
    }
    if (auto path = _desktop_open_dialog(title, patterns, start_dir)) {
        if (path->empty()) return std::nullopt;
        return path;
    }
    return _typed_path(ask, title + " - file (Enter to cancel): ");
}

std::optional<std::string> _pick_save_file_on(Platform platform, const LineReader& ask, const std::string& title,
                                              const std::string& default_name,
                                              const std::optional<std::string>& start_dir) {
    if (platform == Platform::MacOS) {
        // Same chain as for opening: a cancel ends it, and only a dialog that could not be shown
        // leads on.
        if (auto path = _run_macos_dialog(_macos_save_command(title, default_name, start_dir))) {
            if (path->empty()) return std::nullopt;
            return path;
        }
    }
    if (auto path = _desktop_save_dialog(title, default_name, start_dir)) {
        if (path->empty()) return std::nullopt;
        return path;
    }
    return _typed_path(ask, title + " - file name (Enter to cancel): ");
}

std::optional<std::string> pick_file(Keyboard& kbd, const std::string& title,
                                     const std::vector<PatternPair>& patterns,
                                     const std::optional<std::string>& start_dir, bool only_listed) {
    return _pick_file_on(current_platform(), reader_of(kbd), title, patterns, start_dir, only_listed);
}

std::optional<std::string> pick_save_file(Keyboard& kbd, const std::string& title,
                                          const std::string& default_name,
                                          const std::optional<std::string>& start_dir) {
    return _pick_save_file_on(current_platform(), reader_of(kbd), title, default_name, start_dir);
}

}  // namespace velkor
