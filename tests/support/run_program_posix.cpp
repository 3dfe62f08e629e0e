/*
 * Starts a program with its standard streams on pipes, feeds it input and collects its output in
 * one poll loop, then reaps it along with its peak memory. The streams share one loop because a
 * program stalled on one full pipe might never get to the others. A fourth pipe carries only the
 * errno of a failed start, which tells a program that never ran from one that exited with 127.
 * Once both output streams have ended, a second loop waits for the exit under the same deadline.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "support/program_start_posix.h"

namespace velkor::test {

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC closes these descriptors at execve, while the copies dup2 makes at 0, 1 and 2
        // stay open. Otherwise the program would hold the write end of its own input and never see
        // it end.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_r();
        close_w();
    }
    void close_r() {
        if (r >= 0) ::close(r);
        // -1 marks the end as closed, so that closing again, as the destructor does, cannot hit a
        // descriptor number that has been reused.
        r = -1;
    }
    void close_w() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult run_program(const std::string& program, const RunOptions& o) {
    // A program that ends without reading all its input must show in its
    // result, not end the tests with the signal of the failed write.
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a copy of a threaded process.
    std::vector<std::string> argv_s{o.argv0.value_or(program)};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env_s = environment_with(o.env);
    std::vector<char*> argv = exec_pointers(argv_s);
    std::vector<char*> envp = exec_pointers(env_s);
    std::string cwd = o.cwd.value_or("");

    Pipe in, out, err, exec_error;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Its own process group, so a signal meant for it reaches no one else.
        ::setpgid(0, 0);
        reset_signals_for_exec();
        ::dup2(in.r, 0);
        ::dup2(out.w, 1);
        ::dup2(err.w, 2);
        int e = 0;
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            e = errno;
        } else {
            ::execve(program.c_str(), argv.data(), envp.data());
            e = errno;
        }
        // Reached only when chdir or execve failed.
        [[maybe_unused]] auto n = ::write(exec_error.w, &e, sizeof e);
        ::_exit(127);
    }
    in.close_r();
    out.close_w();
    err.close_w();
    // The parent's copy has to go before the read below, which would otherwise wait for the end of
    // a pipe the parent itself holds open. The loop further down needs out.w and err.w closed for
    // the same reason.
    exec_error.close_w();

    int exec_errno = 0;
    // Waits until the child has either started the program, which closes the pipe and gives 0
    // bytes, or sent a whole errno.
    if (::read(exec_error.r, &exec_errno, sizeof exec_errno) == static_cast<ssize_t>(sizeof exec_errno)) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(exec_errno));
    }

    RunResult result;
    const std::string input = o.input.value_or("");
    size_t input_sent = 0;
    if (input.empty()) {
        in.close_w();
    } else {
        // A blocking write of a large input would stall here while the program waits for its
        // output to be read.
        set_nonblocking(in.w);
    }

    const double deadline = mono_now() + o.timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        double left = deadline - mono_now();
        if (left <= 0) {
            // The negative pid addresses the process group, so children the program left in it are
            // killed as well.
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out.r, POLLIN, 0});
        if (err_open) fds.push_back({err.r, POLLIN, 0});
        if (in.w >= 0) fds.push_back({in.w, POLLOUT, 0});
        // Rounded up: with 0.4 ms left this gives 0 + 1 = 1, where 0 would make poll spin.
        int ms = static_cast<int>(left * 1000) + 1;
        if (::poll(fds.data(), fds.size(), ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (const auto& p : fds) {
            // Hang-ups and errors also set revents; the read or write below then finds out which
            // it is.
            if (!p.revents) continue;
            if (p.fd == in.w) {
                ssize_t n = ::write(in.w, input.data() + input_sent, input.size() - input_sent);
                if (n > 0) input_sent += static_cast<size_t>(n);
                // A failure such as EPIPE means the program takes no more input. Counting all of
                // it as sent closes the pipe and takes it out of the poll.
                if (n < 0 && errno != EAGAIN && errno != EINTR) input_sent = input.size();
                if (input_sent >= input.size()) in.close_w();
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n > 0) {
                (p.fd == out.r ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                (p.fd == out.r ? out_open : err_open) = false;
            }
        }
        // Searches all the output so far, so text split over two reads is found; the flag keeps
        // the signal to one.
        if (o.interrupt_when && !result.interrupted &&
            (result.out.find(*o.interrupt_when) != std::string::npos ||
             result.err.find(*o.interrupt_when) != std::string::npos)) {
            ::kill(pid, SIGINT);
            result.interrupted = true;
        }
    }
    in.close_w();

    // Both streams have ended; the program may still be on its way out.
    int wstatus = 0;
    struct rusage usage {};
    for (;;) {
        pid_t r = ::wait4(pid, &wstatus, WNOHANG, &usage);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        // A program can close its streams and run on, so the deadline still counts here. A run
        // already timed out has had its kill.
        if (mono_now() > deadline && !result.timed_out) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    // After a signal, status keeps its initial -1.
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

}  // namespace velkor::test
