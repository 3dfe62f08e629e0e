// adapter-sim: a stand-in Velkor Adapter for tests and for trying the program
// without one. See usage() for the command line and the control channel.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim_core.h"
#include "sim_text.h"

namespace {

const char* const USAGE =
    "usage: adapter-sim [--link PATH | --tcp PORT] [--version V | --no-version]\n"
    "                   [--clock MHZ] [--board TEXT] [--greeting TEXT | --no-greeting]\n"
    "                   [--echo-speed CPS] [--set KEY=VALUE]... [--silent] [--serve]\n"
    "       adapter-sim --write-package FILE [--version V] [--clock MHZ]\n"
    "\n"
    "Plays the Velkor Adapter's console on a pseudo-terminal (reachable under the\n"
    "symbolic link PATH, which survives a vanish) or on TCP 127.0.0.1:PORT (0: any\n"
    "free port). Prints \"ready <path or socket://...>\" once it listens.\n"
    "\n"
    "  --version V       firmware version (default 0.9.6)\n"
    "  --no-version      firmware without the D command\n"
    "  --clock MHZ       system clock in the D report (default 192)\n"
    "  --board TEXT      add \"Board: TEXT\" to the D report\n"
    "  --greeting TEXT   greeting on each open (escapes \\r \\n \\e \\xHH \\\\;\n"
    "                    {version} is replaced; default \\r\\n[Velkor Adapter v{version}]\\r\\n)\n"
    "  --no-greeting     say nothing when the link is opened\n"
    "  --echo-speed CPS  typing-mode echo speed in characters per second (0: at once)\n"
    "  --set KEY=VALUE   a setting for the simulator's parts\n"
    "  --silent          start fallen silent\n"
    "  --serve           keep running when standard input ends (until killed)\n"
    "  --write-package FILE  write a firmware package that the simulator installs\n"
    "                    as version V for MHZ (a stand-in, not real firmware) to\n"
    "                    FILE, and end\n"
    "\n"
    "Control commands, one per line on standard input; each answers one line\n"
    "(\"ok\", a value, or \"error: ...\"):\n"
    "  version [V|none] clock MHZ   board TEXT|none   greeting TEXT|off\n"
    "  echo-speed CPS   set KEY [VALUE]   unset KEY   get KEY\n"
    "  vanish SECONDS   (the link goes away now; back after SECONDS, never if < 0)\n"
    "  back             silent on|off\n"
    "  received         (every byte the program sent since the last clear, escaped)\n"
    "  clear            send TEXT (escaped bytes to the program)\n"
    "  connected        (yes|no)   opens (how many times a program opened the link)\n"
    "  mode             (command|typing)   where   quit\n"
    "  eots             (how many ends of file update mode has read)\n";

// Carries signals into the main loop: on_signal() writes to [1], and poll() watches [0].
int g_signal_pipe[2] = {-1, -1};

// Does no more than write one byte, since write() is among the few calls allowed in a signal
// handler; the shutdown itself happens in main().
void on_signal(int) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

// Where control answers go: standard output, or (for the command-line
// settings) a check that they were taken.
std::function<void(const std::string&)> g_answer;

void say(const std::string& line) { g_answer(line); }

// Flushed line by line: standard output is fully buffered on a pipe, and a program waiting there
// for the answer would otherwise not get it.
void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Takes the text only if strtod() uses all of it and reports no range error: "12.5" passes, while
// "12x" stops at the x and "1e999" sets errno. `out` may be changed even when the result is false.
bool number(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0';
}

// "word rest of line" -> ("word", "rest of line").
std::pair<std::string, std::string> split_first(const std::string& line) {
    auto sp = line.find(' ');
    // Only the first space splits, so "set key a b" gives "set" and "key a b", and splitting that
    // rest again gives "key" and "a b".
    if (sp == std::string::npos) return {line, ""};
    return {line.substr(0, sp), line.substr(sp + 1)};
}

// Answers one control command; false when it was "quit".
bool control(sim::Sim& s, const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Trailing blanks are gone by now, so a TEXT meant to end in a space has to write it as \x20.
    auto [cmd, arg] = split_first(line);
    sim::SimState& st = s.state();
    double value = 0;

    if (cmd.empty()) {
        say("error: empty command");
    } else if (cmd == "quit") {
        say("ok");
        return false;
    } else if (cmd == "version") {
        std::lock_guard<std::mutex> lock(st.mutex);
        // Without a version: the one that runs (after an update, the new one).
        if (arg.empty()) return say(st.version.empty() ? "none" : st.version), true;
        // "none" is stored as an empty string, which the query above turns back into "none".
        st.version = arg == "none" ? "" : arg;
        say("ok");
    } else if (cmd == "clock") {
        // say() returns nothing; the comma lets one statement answer and then return true, so a
        // bad argument ends this command but not the simulator.
        if (arg.empty()) return say("error: clock MHZ"), true;
        std::lock_guard<std::mutex> lock(st.mutex);
        st.clock = arg;
        say("ok");
    } else if (cmd == "board") {
        if (arg.empty()) return say("error: board TEXT or board none"), true;
        std::lock_guard<std::mutex> lock(st.mutex);
        st.board = arg == "none" ? "" : arg;
        say("ok");
    } else if (cmd == "greeting") {
        if (arg == "off") {
            s.set_greeting(std::nullopt);
        } else {
            auto text = sim::unescape_bytes(arg);
            // A bare "greeting" is refused rather than taken as an empty text; saying nothing has
            // its own word, "off".
            if (!text || arg.empty()) return say("error: greeting TEXT (escaped) or greeting off"), true;
            s.set_greeting(*text);
        }
        say("ok");
    } else if (cmd == "echo-speed") {
        if (!number(arg, value) || value < 0) return say("error: echo-speed CPS (0 or more)"), true;
        s.set_echo_cps(value);
        say("ok");
    } else if (cmd == "set" || cmd == "unset" || cmd == "get") {
        auto [key, val] = split_first(arg);
        if (key.empty()) return say("error: " + cmd + " KEY"), true;
        // Answered before this function takes st.mutex; "set" and "unset" below change the map
        // directly and so take it first.
        if (cmd == "get") return say(st.get(key)), true;
        std::lock_guard<std::mutex> lock(st.mutex);
        // "set KEY" without a value stores an empty string, while "unset" removes the entry.
        if (cmd == "set") st.settings[key] = val;
        else st.settings.erase(key);
        say("ok");
    } else if (cmd == "vanish") {
        // A negative number is let through on purpose of the command: it means that the link does
        // not come back by itself.
        if (!number(arg, value)) return say("error: vanish SECONDS"), true;
        s.vanish(value);
        say("ok");
    } else if (cmd == "back") {
        s.back();
        say("ok");
    } else if (cmd == "silent") {
        if (arg != "on" && arg != "off") return say("error: silent on|off"), true;
        s.set_silent(arg == "on");
        say("ok");
    } else if (cmd == "received") {
        // Escaping keeps line ends among the received bytes from breaking the one-line answer.
        say(sim::escape_bytes(s.received()));
    } else if (cmd == "clear") {
        s.clear_received();
        say("ok");
    } else if (cmd == "send") {
        auto bytes = sim::unescape_bytes(arg);
        if (!bytes) return say("error: send TEXT (escaped)"), true;
        say(s.inject(*bytes) ? "ok" : "error: no program has the link open");
    } else if (cmd == "connected") {
        say(s.connected() ? "yes" : "no");
    } else if (cmd == "opens") {
        say(std::to_string(s.opens()));
    } else if (cmd == "eots") {
        std::lock_guard<std::mutex> lock(st.mutex);
        say(std::to_string(st.eots));
    } else if (cmd == "mode") {
        say(s.typing() ? "typing" : "command");
    } else if (cmd == "where") {
        say(s.where());
    } else {
        say("error: unknown command " + cmd);
    }
    // Failed and unknown commands also end up here or return true above; "quit" alone returns
    // false.
    return true;
}

// Ends the process with status 2, which tells a wrong command line from the status 1 of a failure
// while running.
[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "adapter-sim: %s\n\n%s", what.c_str(), USAGE);
    std::exit(2);
}

// The image is as big as a small firmware: the transfer takes a moment and
// shows its progress.
constexpr uint32_t PACKAGE_IMAGE_SIZE = 40000;

int write_package(const std::string& path, const std::string& version, const std::string& clock) {
    if (version.size() > 16) usage_error("a package's version holds at most 16 characters");
    double mhz = 0;
    // The range tests come before the cast, as a number too big for uint32_t has no defined
    // conversion. The last comparison refuses fractions: 192.5 becomes 192, which differs.
    if (!number(clock, mhz) || mhz < 0 || mhz > 4294967295.0 || mhz != static_cast<uint32_t>(mhz))
        usage_error("--clock needs a whole number of MHz");
    const std::string package = sim::stand_in_package(version, static_cast<uint32_t>(mhz), PACKAGE_IMAGE_SIZE);
    FILE* f = std::fopen(path.c_str(), "wb");
    bool written = f && std::fwrite(package.data(), 1, package.size(), f) == package.size();
    // fclose() writes out what stdio still holds, so a full disk may show only here; its result
    // counts as much as that of fwrite().
    if (f && std::fclose(f) != 0) written = false;
    if (!written) {
        std::fprintf(stderr, "adapter-sim: can't write %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // Printed directly, not with say(): g_answer is still empty when main() takes this path.
    print_line("wrote " + path + ": firmware " + version + " for " + clock + " MHz, " +
               std::to_string(package.size()) + " bytes (a stand-in for the simulator)");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string link_path;
    bool tcp = false;
    int tcp_port = 0;
    bool serve = false;
    std::string package_path;
    // The defaults come from a fresh SimState, so a package written without --version or --clock
    // matches what the simulator reports by default.
    std::string version = sim::SimState().version;
    std::string clock = sim::SimState().clock;
    // They are collected first because the Sim they apply to is built only after the whole command
    // line has been read.
    std::vector<std::string> setup;  // control commands applied before the start

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps `i` onto the value, so the loop's own ++i goes past it: for "--clock 96" at 0 and
        // 1, the next option is read at 2. The value is taken as it is, even if it starts with
        // dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage_error(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--link") {
            link_path = value();
        } else if (a == "--tcp") {
            double p = 0;
            if (!number(value(), p) || p < 0 || p > 65535) usage_error("--tcp needs a port number");
            tcp = true;
            tcp_port = static_cast<int>(p);
        } else if (a == "--version") {
            version = value();
            setup.push_back("version " + version);
        } else if (a == "--no-version") {
            version.clear();
            setup.push_back("version none");
        } else if (a == "--clock") {
            clock = value();
            setup.push_back("clock " + clock);
        } else if (a == "--board") {
            setup.push_back("board " + value());
        } else if (a == "--greeting") {
            setup.push_back("greeting " + value());
        } else if (a == "--no-greeting") {
            setup.push_back("greeting off");
        } else if (a == "--echo-speed") {
            setup.push_back("echo-speed " + value());
        } else if (a == "--set") {
            std::string kv = value();
            // The first '=' splits, so "k=a=b" sets k to "a=b"; an empty key is refused, an empty
            // value is not.
            auto eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) usage_error("--set needs KEY=VALUE");
            setup.push_back("set " + kv.substr(0, eq) + " " + kv.substr(eq + 1));
        } else if (a == "--silent") {
            setup.push_back("silent on");
        } else if (a == "--serve") {
            serve = true;
        } else if (a == "--write-package") {
            package_path = value();
        } else {
            usage_error("unknown argument " + a);
        }
    }
    if (tcp && !link_path.empty()) usage_error("--link and --tcp exclude each other");
    // Leaves before any signal handling or simulator exists. Only the version and the clock reach
    // the package; the other collected settings are not applied.
    if (!package_path.empty()) return write_package(package_path, version, clock);

    ::signal(SIGPIPE, SIG_IGN);
    // The pipe has to exist before the handlers are installed, because on_signal() writes to it.
    if (::pipe(g_signal_pipe) != 0) return 1;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // a background job keeps ignoring Ctrl+C
        ::signal(sig, on_signal);
    }

    sim::Sim s(link_path, tcp, tcp_port);
    // The command-line settings go through the control commands' own checks.
    for (const auto& cmd : setup) {
        // Turns an error answer into a usage error, without its seven characters "error: ":
        // "--echo-speed x" reports "echo-speed CPS (0 or more) (from echo-speed x)". It refers to
        // `cmd`, so it must not be called after this loop.
        g_answer = [&](const std::string& answer) {
            if (answer.rfind("error: ", 0) == 0) usage_error(answer.substr(7) + " (from " + cmd + ")");
        };
        // The result can be ignored: each collected command starts with a fixed word, and none of
        // these is "quit".
        control(s, cmd);
    }
    // From here on answers go to standard output, where the controlling program reads them.
    g_answer = print_line;
    try {
        s.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "adapter-sim: %s\n", e.what());
        return 1;
    }
    // Printed only once start() has succeeded, since whoever reads this line may open the link at
    // once.
    print_line("ready " + s.where());

    // Holds an unfinished line between reads: "cle" and then "ar\n" make one "clear".
    std::string pending;
    bool stdin_open = true;
    for (;;) {
        // poll() skips an entry whose descriptor is -1. Under --serve this keeps an ended standard
        // input from waking the loop again and again.
        pollfd fds[2] = {{stdin_open ? STDIN_FILENO : -1, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            // A handler that interrupted the wait has left its byte in the pipe, so the next
            // poll() returns at once.
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before standard input, so a signal ends the loop even if commands are waiting.
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            // Without --serve the simulator ends with its input, and so does not outlive a test
            // program that died and thereby closed the pipe.
            if (!serve) break;
            stdin_open = false;
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        bool go_on = true;
        // One read may bring several lines, which are answered in order. Lines after "quit" are
        // dropped, and text without a newline stays in `pending`.
        for (size_t nl; go_on && (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            go_on = control(s, line);
        }
        if (!go_on) break;
    }
    // Each way out of the loop comes through here: quit, a signal, the end of input or a failed
    // poll().
    s.stop();
    return 0;
}
