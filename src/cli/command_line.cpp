#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/errors.h"
#include "firmware/update_site.h"

namespace velkor {

namespace {

constexpr std::array<std::string_view, 6> COMMANDS = {"console", "update", "type", "ports", "macros-save",
                                                      "macros-load"};

const char* const DESCRIPTION = "Console and firmware updates for the Velkor Adapter.";
const char* const EPILOG =
    "In the console: F1 help, F3 choose another connection, F5 firmware update, F6 type a text file, "
    "F9 third-party notices, F10 quit.";

// One argument as the help shows it. `names` are in the order the help lists
// them; the first is the one the usage line uses.
struct ArgDoc {
    std::vector<std::string> names;  // empty for a positional
    std::string metavar;             // value name, or a positional's shown name
    std::string help;
};

std::string choices_text() {
    std::string s = "{";
    for (size_t i = 0; i < COMMANDS.size(); ++i) {
        if (i) s += ",";
        s += COMMANDS[i];
    }
    return s + "}";
}

std::vector<ArgDoc> positional_docs() {
    return {
        {{}, choices_text(), ""},
        {{},
         "file",
         "firmware package (.vfw) for update (none: the newest from " + update_site_host() +
             "), text file for type, macro file for macros-save / macros-load"},
    };
}

std::vector<ArgDoc> option_docs() {
    return {
        {{"-h", "--help"}, "", "show this help message and exit"},
        {{"--clear"}, "", "macros-load: delete all the adapter's macros first"},
        {{"--port", "-p"}, "PORT", "serial port, e.g. COM5 or /dev/ttyACM0; ble for Bluetooth Low Energy"},
        {{"--choose"}, "", "list the connections and ask, instead of using the remembered one"},
        {{"--update-url"}, "UPDATE_URL", "where the firmware list is (default: " + update_site_host() + ")"},
        {{"--notices"}, "", "show the third-party software notices and quit"},
        {{"--verbose", "-v"},
         "",
         "update: show full transfer measurements (adapter 0.6.7+); ports: list every Bluetooth Low Energy "
         "device seen"},
    };
}

// The name the program was started under; usage_error needs it after parsing.
std::string g_prog = "Velkor-Console";

std::string usage_line(const std::string& prog) {
    std::string s = "usage: " + prog;
    for (const auto& o : option_docs()) {
        s += " [" + o.names.front();
        if (!o.metavar.empty()) s += " " + o.metavar;
        s += "]";
    }
    for (const auto& p : positional_docs()) s += " [" + p.metavar + "]";
    return s;
}

// Help lines keep their texts whole: no wrapping, so every text reads exactly
// as written whatever the terminal's width.
std::string help_entry(const std::string& left, const std::string& help) {
    constexpr size_t column = 24;
    std::string line = "  " + left;
    if (help.empty()) return line + "\n";
    if (line.size() + 2 <= column) return line + std::string(column - line.size(), ' ') + help + "\n";
    return line + "\n" + std::string(column, ' ') + help + "\n";
}

std::string help_text(const std::string& prog) {
    std::string s = usage_line(prog) + "\n\n" + DESCRIPTION + "\n\npositional arguments:\n";
    for (const auto& p : positional_docs()) s += help_entry(p.metavar, p.help);
    s += "\noptions:\n";
    for (const auto& o : option_docs()) {
        std::string left;
        for (const auto& n : o.names) {
            if (!left.empty()) left += ", ";
            left += n;
            if (!o.metavar.empty()) left += " " + o.metavar;
        }
        s += help_entry(left, o.help);
    }
    return s + "\n" + EPILOG + "\n";
}

[[noreturn]] void show_help() {
    std::string text = help_text(g_prog);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    throw ExitRequest(0);
}

bool is_value_option(std::string_view a) { return a == "--port" || a == "-p" || a == "--update-url"; }

// The switches as the messages name them: each is on or off and takes no value.
struct SwitchName {
    std::string_view name, title;
};
constexpr std::array<SwitchName, 7> SWITCHES = {{{"--help", "-h/--help"},
                                                 {"-h", "-h/--help"},
                                                 {"--clear", "--clear"},
                                                 {"--choose", "--choose"},
                                                 {"--notices", "--notices"},
                                                 {"--verbose", "--verbose/-v"},
                                                 {"-v", "--verbose/-v"}}};

// "--notices=0" would be read by CLI11 as the switch set to off (and "=yes" as
// on): the user meant something the switch cannot say, so it is refused.
void refuse_switch_value(std::string_view a) {
    const size_t eq = a.find('=');
    if (a.empty() || a[0] != '-' || eq == std::string_view::npos) return;
    for (const auto& s : SWITCHES) {
        if (a.substr(0, eq) == s.name)
            usage_error("argument " + std::string(s.title) + ": ignored explicit argument '" +
                        std::string(a.substr(eq + 1)) + "'");
    }
}

std::string option_title(std::string_view a) {
    if (a == "--update-url") return "--update-url";
    return "--port/-p";
}

// CLI11 takes whatever follows an option as its value, and refuses an empty
// "--port=". Look over the arguments first, left to right as the user wrote
// them: a help switch wins from where it stands, an option followed by
// another option (or by nothing) lacks its value, and "--port=" is an empty
// value, which counts as no option at all.
std::vector<std::string> prepare_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_end) {
            out.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            out.push_back(a);
            continue;
        }
        if (a == "-h" || a == "--help") show_help();
        refuse_switch_value(a);
        if (a == "--port=" || a == "--update-url=") {
            out.push_back(a.substr(0, a.size() - 1));
            out.push_back("");
            continue;
        }
        if (is_value_option(a)) {
            bool missing = i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-');
            if (missing) usage_error("argument " + option_title(a) + ": expected one argument");
            out.push_back(a);
            out.push_back(args[++i]);
            continue;
        }
        out.push_back(a);
    }
    return out;
}

std::optional<std::string> non_empty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

void usage_error(const std::string& message) {
    std::string text = usage_line(g_prog) + "\n" + g_prog + ": error: " + message + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    throw ExitRequest(2);
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    g_prog = "Velkor-Console";
    if (argc > 0 && argv[0] && *argv[0]) {
        std::string name = std::filesystem::path(argv[0]).filename().string();
        if (!name.empty()) g_prog = name;
    }
    std::vector<std::string> raw;
    for (int i = 1; i < argc; ++i) raw.emplace_back(argv[i] ? argv[i] : "");
    std::vector<std::string> args = prepare_arguments(raw);

    // CLI11 never prints the help: prepare_arguments and the CallForHelp
    // catch below both hand it to show_help.
    CLI::App app(DESCRIPTION, g_prog);
    // Everything CLI11 cannot place is reported as one "unrecognized arguments" line.
    app.allow_extras(true);
    // A name that begins with "/" is a file on every system (on Windows the
    // root of the current drive), never a Windows-style option.
    app.allow_windows_style_options(false);
    // A repeated option keeps its last value, a repeated switch stays on.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    std::string command, file, port, update_url;
    bool clear = false, choose = false, notices = false, verbose = false;
    CLI::Option* command_opt = app.add_option("command", command);
    app.add_option("file", file);
    app.add_flag("--clear", clear);
    app.add_option("--port,-p", port);
    app.add_flag("--choose", choose);
    app.add_option("--update-url", update_url);
    app.add_flag("--notices", notices);
    app.add_flag("--verbose,-v", verbose);

    // CLI11 wants the arguments last-first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        show_help();
    } catch (const CLI::ArgumentMismatch& e) {
        // A value option at the end of a group of short switches ("-vp").
        std::string what = e.what();
        for (std::string option : {"--port", "--update-url"}) {
            if (what.rfind(option + ":", 0) == 0)
                usage_error("argument " + option_title(option) + ": expected one argument");
        }
        usage_error(what);
    } catch (const CLI::ParseError& e) {
        usage_error(e.what());
    }

    std::vector<std::string> extras;
    for (const auto& r : app.remaining()) {
        if (r != "--") extras.push_back(r);
    }
    if (!extras.empty()) {
        std::string msg = "unrecognized arguments:";
        for (const auto& x : extras) msg += " " + x;
        usage_error(msg);
    }

    CommandLine cl;
    if (command_opt->count() > 0) {
        bool known = false;
        for (auto c : COMMANDS) known = known || command == c;
        if (!known) {
            std::string msg = "argument command: invalid choice: '" + command + "' (choose from ";
            for (size_t i = 0; i < COMMANDS.size(); ++i) {
                if (i) msg += ", ";
                msg += "'" + std::string(COMMANDS[i]) + "'";
            }
            usage_error(msg + ")");
        }
        cl.command = command;
    }
    cl.file = non_empty(file);
    cl.clear = clear;
    cl.port = non_empty(port);
    cl.choose = choose;
    cl.update_url = non_empty(update_url);
    cl.notices = notices;
    cl.verbose = verbose;
    return cl;
}

}  // namespace velkor
