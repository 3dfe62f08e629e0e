/*
 * Runs a private D-Bus daemon and, on its bus, a Python script that plays BlueZ, both as child
 * processes. The constructor takes the bus address from the daemon's first output line, passes the
 * script its devices as one JSON argument and waits for "ready". Commands and answers then travel
 * over the script's two pipes, one exchange at a time under the mutex. stop() and start() replace
 * the script alone, so the bus address stays the same.
 */
#include "support/fake_bluez.h"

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
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "support/command_line_pipe_posix.h"
#include "support/paths.h"
#include "support/program_start_posix.h"

extern char** environ;

namespace velkor::test {

namespace {

// Leaves -1 behind, so closing the same variable again does nothing; the cleanup paths rely on
// this.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Ends a child: SIGTERM, then SIGKILL when it has not gone after a while.
void end_child(pid_t& pid) {
    // A pid of -1 must not reach kill(), which would take it as every process the caller may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const double end = mono_now() + 5.0;
    int status = 0;
    // waitpid gives 0 while the child still runs; its pid once reaped, or -1 on an error, ends the
    // loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (mono_now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// Starts argv with its standard input and output on pipes; returns the pid.
pid_t spawn_piped(std::vector<std::string> argv_s, const std::map<std::string, std::optional<std::string>>& env,
                  int& to_child, int& from_child, bool quiet = false) {
    std::vector<char*> argv = exec_pointers(argv_s);
    std::vector<std::string> env_s = environment_with(env);
    std::vector<char*> envp = exec_pointers(env_s);
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the children: a stray copy of a write end would
    // hold back end of file. The descriptors made by dup2 below do not carry the flag, so they
    // survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The daemon complains on standard error about limits a test cannot raise.
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, a child that exits shows as end of file on from_child.
    to_child = in[1];
    from_child = out[0];
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        close_fd(to_child);
        close_fd(from_child);
        throw std::runtime_error("starting " + argv_s[0] + ": " + std::strerror(rc));
    }
    return pid;
}

std::string script_path() { return source_dir() + "/tests/support/fake_bluez.py"; }

std::string console_address(const std::string& sim_path) {
    const std::string prefix = "socket://";
    return sim_path.rfind(prefix, 0) == 0 ? sim_path.substr(prefix.size()) : sim_path;
}

}  // namespace

bool fake_bluez_possible() {
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
           std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock/templates/bluez5.py");
}

FakeBluez::FakeBluez(std::vector<BluezDevice> devices, bool powered)
    : devices_(std::move(devices)), powered_(powered) {
    ::signal(SIGPIPE, SIG_IGN);
    int bus_in = -1, bus_out = -1;
    // --nofork keeps the daemon in the spawned process, so bus_pid_ is the one to end later.
    bus_pid_ = spawn_piped({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                           {}, bus_in, bus_out, /*quiet=*/true);
    try {
        // The daemon's address is its first line.
        std::string line;
        const double end = mono_now() + 10.0;
        // One read may bring just part of the line, so pieces are joined until a newline arrives.
        while (line.find('\n') == std::string::npos) {
            double left = end - mono_now();
            if (left <= 0) throw std::runtime_error("dbus-daemon did not start");
            pollfd p{bus_out, POLLIN, 0};
            // Rounded up, so that 0.4 ms left waits 1 ms and not 0, which would spin. A timeout or
            // an interrupted poll goes back to the deadline check.
            if (::poll(&p, 1, static_cast<int>(std::ceil(left * 1000))) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(bus_out, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("dbus-daemon ended");
            line.append(buf, static_cast<size_t>(n));
        }
        bus_address_ = line.substr(0, line.find('\n'));
        close_fd(bus_in);
        close_fd(bus_out);
        start_fake(BluezStart{});
    } catch (...) {
        // No destructor runs for a constructor that throws, so the daemon has to be ended here.
        // start_fake() has already cleaned up after its own script.
        close_fd(bus_in);
        close_fd(bus_out);
        end_child(bus_pid_);
        throw;
    }
}

void FakeBluez::start_fake(const BluezStart& how) {
    // The new list replaces the stored one, so a later start without devices uses it too.
    if (how.devices) devices_ = *how.devices;
    nlohmann::json cfg;
    cfg["powered"] = powered_;
    cfg["adapter"] = how.adapter;
    cfg["announce"] = how.announce;
    // An empty optional is sent as an explicit null, so the key is present either way.
    cfg["powered_after"] = how.powered_after ? nlohmann::json(*how.powered_after) : nlohmann::json(nullptr);
    cfg["devices"] = nlohmann::json::array();
    for (auto& d : devices_) {
        nlohmann::json j;
        j["address"] = d.address;
        j["name"] = d.name ? nlohmann::json(*d.name) : nlohmann::json(nullptr);
        j["name_later"] = d.name_later;
        j["rssi"] = d.rssi ? nlohmann::json(*d.rssi) : nlohmann::json(nullptr);
        j["console"] = d.console.empty() ? nlohmann::json(nullptr) : nlohmann::json(console_address(d.console));
        j["mtu"] = d.mtu ? nlohmann::json(*d.mtu) : nlohmann::json(nullptr);
        j["stall_writes"] = d.stall_writes;
        j["drop_after"] = d.drop_after ? nlohmann::json(*d.drop_after) : nlohmann::json(nullptr);
        j["connect_error"] = d.connect_error ? nlohmann::json(*d.connect_error) : nlohmann::json(nullptr);
        cfg["devices"].push_back(j);
    }
    // Bytes left from an earlier script must not be read as the new one's first answer.
    buffer_.clear();
    try {
        fake_pid_ = spawn_piped({"/usr/bin/python3", script_path(), cfg.dump()},
                                {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}}, to_fake_, from_fake_);
        // read_line() takes no lock; command() would deadlock here, as start() already holds the
        // mutex.
        std::string ready = read_line(20.0);
        if (ready != "ready") throw std::runtime_error("the fake BlueZ did not start: " + ready);
    } catch (...) {
        close_fd(to_fake_);
        close_fd(from_fake_);
        end_child(fake_pid_);
        throw;
    }
}

void FakeBluez::stop(BluezStop how) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fake_pid_ <= 0) return;
    if (how == BluezStop::shut_down) {
        send_command(to_fake_, from_fake_, buffer_, "stop", 10.0, "fake BlueZ");
        int status = 0;
        // The script gets ten seconds to end by itself before end_child() sends signals.
        const double end = mono_now() + 10.0;
        for (;;) {
            if (::waitpid(fake_pid_, &status, WNOHANG) == fake_pid_) {
                // The pid is reaped and may be reused, so end_child() below must find nothing to
                // signal.
                fake_pid_ = -1;
                break;
            }
            if (mono_now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        ::kill(fake_pid_, SIGKILL);
    }
    // Reaps the script killed above, or ends one that outlasted the wait.
    end_child(fake_pid_);
    close_fd(to_fake_);
    close_fd(from_fake_);
}

void FakeBluez::start(BluezStart how) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fake_pid_ > 0) throw std::runtime_error("the fake BlueZ is already running");
    start_fake(how);
}

FakeBluez::~FakeBluez() {
    if (fake_pid_ > 0) {
        // If the script has already ended, this write fails with EPIPE and does not kill the test,
        // because the constructor ignores SIGPIPE. The size leaves out the terminating NUL.
        const char quit[] = "quit\n";
        [[maybe_unused]] auto n = ::write(to_fake_, quit, sizeof quit - 1);
    }
    close_fd(to_fake_);
    close_fd(from_fake_);
    // The script goes before the bus it is connected to.
    end_child(fake_pid_);
    end_child(bus_pid_);
}

std::string FakeBluez::read_line(double timeout) { return read_answer_line(from_fake_, buffer_, timeout, "fake BlueZ"); }

std::string FakeBluez::command(const std::string& line, double timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_command(to_fake_, from_fake_, buffer_, line, timeout, "fake BlueZ");
}

WriteStats FakeBluez::stats(const std::string& address) {
    auto j = nlohmann::json::parse(command("stats " + address));
    WriteStats s;
    s.request = j.at("request");
    s.command = j.at("command");
    s.max_run = j.at("max_run");
    s.bytes = j.at("bytes");
    s.calls = j.at("calls");
    return s;
}

bool FakeBluez::wait_connected(const std::string& address, bool want, double timeout) {
    const double end = mono_now() + timeout;
    for (;;) {
        // The mutex is held for each question and not for the whole wait, so commands from other
        // threads can come in between.
        if (connected(address) == want) return true;
        if (mono_now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velkor::test
