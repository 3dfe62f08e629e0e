#include "support/pty_terminal_posix.h"

#include <fcntl.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace velkor::test {

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PtyTerminal::PtyTerminal(const std::string& exe, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> argv_s = {exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    merged["TERM"] = "xterm";
    for (const auto& [k, v] : env) {
        if (v.empty()) {
            merged.erase(k);
        } else {
            merged[k] = v;
        }
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid_ == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig : {SIGINT, SIGPIPE, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] { read_loop(); });
}

PtyTerminal::~PtyTerminal() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(10);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    reader_.join();
    ::close(master_);
}

void PtyTerminal::read_loop() {
    char buf[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
        }
        pollfd p{master_, POLLIN, 0};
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
        // ended); it may come back if a child keeps it, so keep looking slowly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PtyTerminal::type(const std::string& keys) {
    size_t done = 0;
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
    return screen_.size();
}

bool PtyTerminal::wait_for(const std::string& text, double timeout, size_t from) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
        return screen_.size() >= from && screen_.find(text, from) != std::string::npos;
    });
}

int PtyTerminal::count(const std::string& text, size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (size_t at = screen_.find(text, from); at != std::string::npos; at = screen_.find(text, at + 1)) ++n;
    return n;
}

std::optional<int> PtyTerminal::wait_exit(double timeout) {
    if (status_) return status_;
    const double end = now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        if (now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool PtyTerminal::running() { return !wait_exit(0).has_value(); }

void PtyTerminal::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

struct termios PtyTerminal::modes() const {
    struct termios t {};
    if (tcgetattr(master_, &t) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    return t;
}

}  // namespace velkor::test
