// Child programs for the dialogs, and the desktop dialog (zenity).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "cli/file_picker_impl.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/posix_support.h"

// Runs a child program while collecting its output, and builds the zenity dialogs on top of that.
// run_child spawns the program with two pipes, then loops: look whether it has exited, handle an
// interrupt or the time limit, wait briefly on the pipes, and drain them. Reading while the child
// runs matters, because a child facing a full pipe would block and not finish. run_zenity turns
// the exit status into a path, a cancel or nothing, and the two dialog functions prepare its
// arguments.
extern char** environ;

namespace velkor {

namespace {

// How often a child that may have left its pipes to a grandchild is looked at.
constexpr double CHILD_TICK = 0.1;
// Seconds a child has to end after SIGTERM before SIGKILL follows.
constexpr double TERM_GRACE = 1.0;

void make_pipe(OwnedFd& rd, OwnedFd& wr) {
    int p[2];
    if (::pipe(p) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Close-on-exec keeps the pipe ends themselves out of the started program, which gets only the
    // copies made for its output and error.
    for (int fd : p) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Only the read end is non-blocking: drain must return when the pipe is empty, while the
    // child's writes may wait as usual.
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    rd.reset(p[0]);
    wr.reset(p[1]);
}

// Reads what is there; false once the pipe has reached its end.
bool drain(OwnedFd& fd, std::string& into) {
    if (fd.get() < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Empty for now but still open, so the caller keeps polling it. End of file and other read
        // errors go on to close the descriptor.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

// A child ended by a signal has no exit code and gives -1, which run_zenity takes neither as a
// path nor as a cancel.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Stops the child: politely first, then for good.
int stop_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    const double end = mono_now() + TERM_GRACE;
    int raw = 0;
    while (mono_now() < end) {
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        // Stops once the child is reaped, or when waitpid fails for a reason other than a signal
        // and there is nothing to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return raw;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so a blocking wait is fine here; it also clears away
    // the zombie.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return raw;
}

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (v && *v) return true;
    }
    return false;
}

std::string filters_arg(const PatternPair& pair) { return "--file-filter=" + pair.first + " | " + pair.second; }

// zenity's answer: the path, "" for a cancel, nothing when it could not show.
std::optional<std::string> run_zenity(const std::vector<std::string>& args) {
    // Without a display (macOS draws its own) there is nothing to show it on.
    if (!MACOS && !has_display()) return std::nullopt;
    ChildRun run;
    try {
        // No time limit: the dialog stays until the user answers or presses Ctrl+C.
        run = run_child(args, 0);
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!run.started || run.timed_out) return std::nullopt;
    if (run.status == 0) {
        std::string path = run.out;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        // Only line ends were taken off, so blanks at the end of a file name survive.
        return path;
    }
    // 1 is a cancel, unless the toolkit could not reach a display.
    if (run.status == 1 && ascii_lower(run.err).find("open display") == std::string::npos) return std::string();
    return std::nullopt;
}

// The slash makes zenity open inside the folder rather than preselect it in its parent: "/home/a"
// becomes "/home/a/".
std::string folder_with_slash(const std::string& dir) {
    return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& args, double timeout) {
    ChildRun result;
    if (args.empty()) return result;
    OwnedFd out_rd, out_wr, err_rd, err_wr;
    make_pipe(out_rd, out_wr);
    make_pipe(err_rd, err_wr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child descriptors without close-on-exec, so these two stay open in the new
    // program.
    posix_spawn_file_actions_adddup2(&actions, out_wr.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_wr.get(), STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    // Ignored signals and the signal mask pass through exec, so both are reset; the child then
    // reacts to Ctrl+C and a broken pipe in the normal way.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends, or the read ends would not reach end of file after the
    // child exits.
    out_wr.reset();
    err_wr.reset();
    if (rc != 0) return result;  // missing or not startable
    result.started = true;

    const bool main = on_main_thread();
    const double end = timeout > 0 ? mono_now() + timeout : 0.0;
    bool out_open = true, err_open = true;
    int raw = 0;
    bool exited = false;
    for (;;) {
        if (!exited) {
            // Polled without blocking, so that the pipes, the interrupt and the time limit are
            // served in the same loop.
            pid_t r = ::waitpid(pid, &raw, WNOHANG);
            if (r == pid) exited = true;
        }
        if (exited) {
            // Whatever is still in the pipes; a grandchild holding them
            // open does not keep us here.
            drain(out_rd, result.out);
            drain(err_rd, result.err);
            break;
        }
        if (main && interrupt_pending()) {
            // The child is stopped before the interrupt is thrown, so no dialog stays behind.
            stop_child(pid);
            check_interrupt();
        }
        double tick = CHILD_TICK;
        if (timeout > 0) {
            double left = end - mono_now();
            if (left <= 0) {
                stop_child(pid);
                result.timed_out = true;
                return result;
            }
            // The last wait is cut to the time left: with 0.03 seconds to go, it lasts 30 ms
            // instead of 100.
            tick = std::min(tick, left);
        }
        // With no pipe left to wake the loop, it looks for the exit at most every 10 ms instead of
        // spinning.
        if (!out_open && !err_open) {
            // Both pipes ended: the child is about to be gone.
            pollfd p{main ? interrupt_fd() : -1, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::ceil(std::min(tick, 0.01) * 1000.0)));
            continue;
        }
        pollfd p[3] = {{out_open ? out_rd.get() : -1, POLLIN, 0},
                       {err_open ? err_rd.get() : -1, POLLIN, 0},
                       {main ? interrupt_fd() : -1, POLLIN, 0}};
        // poll skips entries whose descriptor is -1. Rounding up keeps a remainder such as 0.4 ms
        // from becoming a zero timeout and a busy loop.
        int n = ::poll(p, 3, static_cast<int>(std::ceil(tick * 1000.0)));
        if (n < 0 && errno != EINTR) break;
        // Non-zero revents also covers a hang-up without data, which is how the end of the pipe
        // gets noticed.
        if (p[0].revents != 0) out_open = drain(out_rd, result.out);
        if (p[1].revents != 0) err_open = drain(err_rd, result.err);
    }
    // Reached without an exit only when poll itself failed; the child is still waited for, so that
    // its status can be read.
    if (!exited) {
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    result.status = status_of(raw);
    return result;
}

std::optional<std::string> _desktop_open_dialog(const std::string& title, const std::vector<PatternPair>& patterns,
                                                const std::optional<std::string>& start_dir) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + title};
    if (start_dir && !start_dir->empty()) args.push_back("--filename=" + folder_with_slash(*start_dir));
    for (const auto& pair : patterns) args.push_back(filters_arg(pair));
    return run_zenity(args);
}

std::optional<std::string> _desktop_save_dialog(const std::string& title, const std::string& default_name,
                                                const std::optional<std::string>& start_dir) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                     "--title=" + title};
    std::string proposed = default_name;
    // zenity takes folder and proposed name as one path, such as "/home/a/" plus "notes.txt".
    if (start_dir && !start_dir->empty()) proposed = folder_with_slash(*start_dir) + default_name;
    args.push_back("--filename=" + proposed);
    args.push_back(filters_arg({"Text", "*.txt"}));
    args.push_back(filters_arg({"All files", "*"}));
    auto path = run_zenity(args);
    if (path && !path->empty()) {
        // A name typed without an extension gets the default one.
        auto slash = path->rfind('/');
        // Only the last path part is searched for a dot, so "/home/a.b/notes" still becomes
        // "/home/a.b/notes.txt". The empty string of a cancel was left alone above.
        std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
        if (!name.empty() && name.find('.') == std::string::npos) *path += ".txt";
    }
    return path;
}

}  // namespace velkor
