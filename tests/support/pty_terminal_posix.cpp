/*
 * Runs a program on a pseudo-terminal and plays the person in front of it. The constructor forks
 * the program and starts a reader thread, which appends what the program writes to screen_; the
 * waiting and counting methods search that text under mutex_, and cv_ wakes the waiters. Keys go
 * the other way, straight to the master side. wait_exit reaps the child once and keeps the result,
 * and the destructor goes through it before it stops the reader and closes the master.
 */
#include "support/pty_terminal_posix.h"

#include <fcntl.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <chrono>
#include <system_error>

#include "core/clock.h"
#include "support/program_start_posix.h"

namespace velkor::test {

PtyTerminal::PtyTerminal(const std::string& exe, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, bool output_stopped) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> argv_s = {exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv = exec_pointers(argv_s);

    // TERM goes in first, so that an entry for it in `env` replaces this default.
    std::map<std::string, std::optional<std::string>> changes{{"TERM", "xterm"}};
    for (const auto& [k, v] : env) changes[k] = v.empty() ? std::nullopt : std::optional<std::string>(v);
    std::vector<std::string> env_s = environment_with(changes);
    std::vector<char*> envp = exec_pointers(env_s);

    // The program's terminal starts with the modes of a new pseudo-terminal,
    // taken from one made for the purpose, so that the test knows them
    // without racing the program for a look.
    int probe_master = -1, probe_slave = -1;
    if (openpty(&probe_master, &probe_slave, nullptr, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    const int got = tcgetattr(probe_slave, &start_modes_);
    // Saved at once, because the two closes may overwrite errno.
    const int err = errno;
    ::close(probe_master);
    ::close(probe_slave);
    if (got != 0) throw std::system_error(err, std::generic_category(), "tcgetattr");

    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    // Size and modes are handed over here, so they are in place before the program's first
    // instruction.
    pid_ = forkpty(&master_, nullptr, &start_modes_, &ws);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid_ == 0) {
        reset_signals_for_exec();
        // Done in the child before execve, so that not one byte of the program's output can slip
        // through first.
        if (output_stopped) tcflow(STDOUT_FILENO, TCOOFF);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. The constructor does not report that: it shows as exit
        // status 127 from wait_exit. _exit leaves out the exit handlers copied from the test
        // process.
        _exit(127);
    }
    // Programs started later must not inherit the master side, since a copy there would keep the
    // terminal open after this object closes it.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // The thread comes last, when master_ is set and nothing after it can throw: destroying a
    // thread that was not joined would end the test process.
    reader_ = std::thread([this] { read_loop(); });
}

PtyTerminal::~PtyTerminal() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(10);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The reader looks at closed_ at the start of each round and waits at most 50 ms at a
        // time, so it needs no wake-up. The master is closed only after the join, because the
        // reader uses it until then.
        closed_ = true;
    }
    reader_.join();
    ::close(master_);
}

void PtyTerminal::read_loop() {
    char buf[4096];
    for (;;) {
        {
            // Held only while the flags are looked at, not during poll and read, so that searches
            // of the screen need not wait for the program's output.
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_) return;
            if (paused_) {
                cv_.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
        }
        pollfd p{master_, POLLIN, 0};
        // The time limit brings the thread back to the flags even when the program stays silent.
        int r = ::poll(&p, 1, 50);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            screen_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EIO: every copy of the terminal's other side is closed (the program
        // ended) and everything it wrote has been read; it may come back if a
        // child keeps it, so keep looking slowly.
        if (n < 0 && errno == EIO) {
            // hung_up_ stays set from here on, even if more output comes later. wait_exit waits
            // for it.
            std::lock_guard<std::mutex> lock(mutex_);
            hung_up_ = true;
            cv_.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PtyTerminal::stop_reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reader checks this once per round, so a round already past the check may still append
    // one read of up to 4096 bytes after this returns.
    paused_ = true;
}

void PtyTerminal::resume_reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    cv_.notify_all();
}

namespace {

// Output flow of the program's side of the terminal: the flow control that
// Ctrl+S and Ctrl+Q work, set directly, so it works in raw mode as well.
void output_flow(int master, int action) {
    const char* name = ::ptsname(master);
    if (!name) throw std::system_error(errno, std::generic_category(), "ptsname");
    // tcflow acts on the output of the side it is given, so the program's side has to be opened.
    // O_NOCTTY keeps it from becoming the test's own controlling terminal.
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), name);
    const int r = ::tcflow(fd, action);
    const int err = errno;
    ::close(fd);
    if (r != 0) throw std::system_error(err, std::generic_category(), "tcflow");
}

}  // namespace

bool PtyTerminal::main_thread_writing() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/syscall");
    long number = -1;
    std::string fd;
    // A blocked thread's line holds the call's number and then its arguments in hexadecimal. A
    // thread that is not blocked shows the word "running", which does not parse as a number and
    // gives false, as does a file that cannot be opened.
    return (f >> number >> fd) && number == SYS_write && fd == "0x1";
}

void PtyTerminal::stop_output() { output_flow(master_, TCOOFF); }

void PtyTerminal::resume_output() { output_flow(master_, TCOON); }

size_t PtyTerminal::unread() const {
    int n = 0;
    if (::ioctl(master_, FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
}

void PtyTerminal::type(const std::string& keys) {
    size_t done = 0;
    // A write may take only part: if 4 of 10 bytes went through, the next one starts at offset 4
    // with 6 left.
    while (done < keys.size()) {
        ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write to terminal");
        }
        done += static_cast<size_t>(n);
    }
}

std::string PtyTerminal::screen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_;
}

size_t PtyTerminal::mark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts bytes, escape sequences included. screen_ only grows, so a mark stays valid.
    return screen_.size();
}

bool PtyTerminal::wait_for(const std::string& text, double timeout, size_t from) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so text already there counts at once. Each
    // test searches again from `from`, which finds text that arrived split over two reads.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
        return screen_.size() >= from && screen_.find(text, from) != std::string::npos;
    });
}

bool PtyTerminal::wait_for_lines(const std::string& text, double timeout, size_t from) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
        if (screen_.size() < from) return false;
        // Works on a copy, because marks are offsets into the unchanged screen_. In "a\r\r\nb" the
        // match is at 1; erasing one byte leaves "a\r\nb", and the search goes on from 1.
        std::string shown = screen_.substr(from);
        for (size_t at = 0; (at = shown.find("\r\r\n", at)) != std::string::npos;) shown.erase(at, 1);
        return shown.find(text) != std::string::npos;
    });
}

bool PtyTerminal::wait_modes(bool raw, double timeout) const {
    const double end = mono_now() + timeout;
    for (;;) {
        const tcflag_t lflag = modes().c_lflag;
        // With ICANON off but ECHO still on, the terminal counts as neither raw nor line mode, and
        // both waits go on.
        const bool is_raw = (lflag & (ICANON | ECHO)) == 0;
        const bool is_line = (lflag & ICANON) != 0;
        if (raw ? is_raw : is_line) return true;
        // Checked after the modes, so a timeout of 0 still gets one look.
        if (mono_now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool PtyTerminal::wait_raw_mode(double timeout) const { return wait_modes(true, timeout); }
bool PtyTerminal::wait_line_mode(double timeout) const { return wait_modes(false, timeout); }

int PtyTerminal::count(const std::string& text, size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Moving on by one byte counts overlapping matches: "aa" shows twice in "aaa".
    for (size_t at = screen_.find(text, from); at != std::string::npos; at = screen_.find(text, at + 1)) ++n;
    return n;
}

std::optional<int> PtyTerminal::wait_exit(double timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const double end = mono_now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // exit(3) gives 3 and SIGKILL (9) gives 137; end_signal_ tells the latter from a plain
            // exit(137).
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            if (WIFSIGNALED(raw)) end_signal_ = WTERMSIG(raw);
            // What the program wrote just before it ended may still sit in the
            // terminal: let the reader take it all before anyone looks (unless
            // the terminal is not reading).
            std::unique_lock<std::mutex> lock(mutex_);
            // This wait comes on top of `timeout`. It gives up after 5 seconds, as another process
            // may still hold the terminal open and keep it from hanging up.
            cv_.wait_for(lock, std::chrono::seconds(5), [&] { return hung_up_ || paused_; });
            return status_;
        }
        if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        if (mono_now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool PtyTerminal::running() { return !wait_exit(0).has_value(); }

void PtyTerminal::signal(int sig) {
    // running() reaps a program that has ended, after which its pid may belong to another process
    // and must not be signalled.
    if (running()) ::kill(pid_, sig);
}

struct termios PtyTerminal::modes() const {
    struct termios t {};
    if (tcgetattr(master_, &t) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    return t;
}

}  // namespace velkor::test
