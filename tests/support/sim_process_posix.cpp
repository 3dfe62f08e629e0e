/*
 * Starts the adapter simulator as a child process and drives it over two pipes: command lines go
 * to its standard input, one-line answers come back from its standard output. The constructor
 * returns only after the child's ready line, which gives path_. The methods that query or steer
 * the child go through command(), whose mutex keeps each answer with its question, and the two
 * waits poll by asking again. The destructor asks the child to quit, then reaps it.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "support/byte_text.h"
#include "support/command_line_pipe_posix.h"
#include "support/paths.h"
#include "support/program_start_posix.h"

extern char** environ;

namespace velkor::test {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args, bool tcp) {
    if (sim_exe().empty()) throw std::runtime_error("the adapter simulator is not built");
    // A simulator that died must show as an error here, not end the tests.
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/velkor-sim-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    folder_ = tmpl;

    std::vector<std::string> argv_s = {sim_exe()};
    if (tcp) {
        // Port 0 lets the system pick a free port; the ready line tells which one it was.
        argv_s.insert(argv_s.end(), {"--tcp", "0"});
    } else {
        argv_s.insert(argv_s.end(), {"--link", folder_ + "/adapter"});
    }
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv = exec_pointers(argv_s);

    int in[2], out[2];
    // Close-on-exec: no other child may hold these ends, or the simulator
    // would never see its standard input end.
#if defined(__linux__)
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
#else
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    for (int fd : {in[0], in[1], out[0], out[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so these two ends alone survive into the
    // simulator.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_sim_ = in[1];
    from_sim_ = out[0];
    // posix_spawn() returns its error number instead of setting errno, hence strerror(rc) below.
    if (rc != 0) {
        pid_ = -1;
        close_fd(to_sim_);
        close_fd(from_sim_);
        throw std::runtime_error(std::string("starting the simulator: ") + std::strerror(rc));
    }
    // No destructor runs for an object whose constructor throws, so this path reaps the child and
    // removes the folder itself.
    try {
        std::string ready = read_line(10.0);
        if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("the simulator did not start: " + ready);
        // Drops the six characters of "ready ": "ready /tmp/x/adapter" leaves "/tmp/x/adapter".
        path_ = ready.substr(6);
    } catch (...) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close_fd(to_sim_);
        close_fd(from_sim_);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        throw;
    }
}

SimProcess::~SimProcess() {
    if (pid_ > 0) {
        const char quit[] = "quit\n";
        [[maybe_unused]] auto n = ::write(to_sim_, quit, sizeof quit - 1);
        // End of input is a second reason to end, for a simulator that runs without --serve.
        close_fd(to_sim_);
        const double end = mono_now() + 5.0;
        int status = 0;
        // waitpid() gives 0 as long as the child runs; after five seconds it is killed and reaped.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (mono_now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    close_fd(to_sim_);
    close_fd(from_sim_);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

// Takes no lock: the constructor calls it before any other thread can know the object.
std::string SimProcess::read_line(double timeout) { return read_answer_line(from_sim_, buffer_, timeout, "simulator"); }

std::string SimProcess::command(const std::string& line, double timeout) {
    // Answers carry no tag and match their commands only by order, so one exchange must finish
    // before the next begins.
    std::lock_guard<std::mutex> lock(mutex_);
    return send_command(to_sim_, from_sim_, buffer_, line, timeout, "simulator");
}

Bytes SimProcess::received() { return unescape_bytes(command("received")); }

void SimProcess::clear() { command("clear"); }

// Escaped, so that a newline among the bytes does not end the command line early.
void SimProcess::send(const Bytes& bytes) { command("send " + escape_bytes(bytes)); }

int SimProcess::opens() { return std::stoi(command("opens")); }

bool SimProcess::wait_connected(bool connected, double timeout) {
    const double end = mono_now() + timeout;
    for (;;) {
        if ((command("connected") == "yes") == connected) return true;
        // Checked after asking, so even a timeout of 0 asks once.
        if (mono_now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Bytes SimProcess::wait_received(const Bytes& marker, double timeout) {
    const double end = mono_now() + timeout;
    for (;;) {
        Bytes got = received();
        // A timeout also returns what came so far, so the caller has to look for the marker
        // itself.
        if (got.find(marker) != Bytes::npos || mono_now() > end) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velkor::test
