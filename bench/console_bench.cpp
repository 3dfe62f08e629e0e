// How much the interactive console costs while idle, and how long a key takes
// from the user's terminal to the adapter.
//
//   console_bench [idle seconds (10)] [key presses (200)]
//
// Idle: Velkor-Console runs on a pseudo-terminal against the adapter
// simulator; its CPU time over the idle period is read from the scheduler's
// counts in /proc (Linux).
// Latency: the bench itself plays the adapter on a pseudo-terminal pair, types
// one key at a time into the console's terminal at random moments and times
// the arrival of its byte on the adapter's side.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time_linux.h"
#include "core/clock.h"
#include "support/paths.h"
#include "support/pty_pair.h"
#include "support/pty_terminal_posix.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

using namespace velkor;
using namespace velkor::test;
using velkor::bench::cpu_seconds;

namespace {

const std::string F10_KEY = "\x1b[21~";

std::map<std::string, std::string> quiet_env(const ScratchFolder& home) {
    return {{"HOME", home.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

bool idle_cpu(double seconds) {
    ScratchFolder home;
    SimProcess sim;
    PtyTerminal term(console_exe(), {"--port", sim.path()}, quiet_env(home));
    if (!term.wait_for("[connected to ", 15)) {
        std::printf("idle: the console did not start\n%s\n", term.screen().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start
    const double c0 = cpu_seconds(term.pid());
    const double t0 = mono_now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = cpu_seconds(term.pid());
    const double t1 = mono_now();
    term.type(F10_KEY);
    term.wait_exit(10);
    if (c0 < 0 || c1 < 0) {
        std::printf("idle: CPU time not readable on this system (/proc)\n");
        return false;
    }
    const double pct = (c1 - c0) / (t1 - t0) * 100.0;
    std::printf("idle CPU over %.1f s: %.3f s of CPU = %.2f %% of one core (goal: under 1 %%) %s\n", t1 - t0, c1 - c0,
                pct, pct < 1.0 ? "OK" : "OVER");
    return pct < 1.0;
}

bool key_latency(int presses) {
    ScratchFolder home;
    PtyPair adapter;
    PtyTerminal term(console_exe(), {"--port", adapter.path()}, quiet_env(home));
    if (!term.wait_for("[connected to ", 15)) {
        std::printf("latency: the console did not start\n%s\n", term.screen().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // raw mode is on
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> pause(0.0, 0.25);
    std::vector<double> times;
    for (int i = 0; i < presses; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double>(pause(rng)));
        const char key = static_cast<char>('a' + i % 26);
        const double sent = mono_now();
        term.type(std::string(1, key));
        bool seen = false;
        while (!seen && mono_now() - sent < 2.0) {
            pollfd p{adapter.master(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(adapter.master(), buf, sizeof buf);
            for (ssize_t k = 0; k < n; ++k) {
                if (buf[k] == key) seen = true;  // keep-alive bytes (0xFF) pass by
            }
        }
        times.push_back(seen ? mono_now() - sent : 2.0);
    }
    term.type(F10_KEY);
    term.wait_exit(10);
    std::sort(times.begin(), times.end());
    auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))]; };
    const double worst = times.back();
    std::printf("key to adapter over %d presses: min %.1f ms, median %.1f ms, 95th %.1f ms, worst %.1f ms "
                "(goal: worst under 150 ms) %s\n",
                presses, times.front() * 1000, at(0.5) * 1000, at(0.95) * 1000, worst * 1000,
                worst < 0.15 ? "OK" : "OVER");
    return worst < 0.15;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
    const int presses = argc > 2 ? std::stoi(argv[2]) : 200;
    bool ok = idle_cpu(seconds);
    ok = key_latency(presses) && ok;
    return ok ? 0 : 1;
}
