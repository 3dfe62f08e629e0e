// What a Low Energy link costs, against the stand-in BlueZ on a private bus.
//
//   ble_bench [kilobytes (32)] [idle seconds (10)]
//
// Throughput: the built Velkor-Console installs a firmware package of that
// size over "ble" (YMODEM one block at a time, through the Low Energy port's
// send queue and BlueZ's D-Bus interface) into the adapter simulator, with
// pieces of 244 bytes (MTU 247) and of 20 bytes (MTU 23): the rate the program
// reports, D-Bus write calls per KB, the share of writes without response, and
// the longest run of writes without response (at most 3 allowed).
// Idle CPU: the built Velkor-Console on a pseudo-terminal with a "ble" link to
// the adapter simulator, against the serial console's goal (under 1 % of one
// core).
#include <boost/regex.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cpu_time_linux.h"
#include "core/clock.h"
#include "support/fake_bluez.h"
#include "support/package_file.h"
#include "support/paths.h"
#include "support/pty_terminal_posix.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"

using namespace velkor;
using namespace velkor::test;
using velkor::bench::cpu_seconds;

namespace {

const std::string ADDRESS = "C0:FF:EE:00:00:01";

// The program installs a firmware package over "ble" (YMODEM, one block at a
// time through the send queue); the rate is the one it reports, the writes
// are what the stand-in BlueZ saw.
bool throughput(int mtu, size_t kilobytes) {
    ScratchFolder home;
    SimProcess sim({}, /*tcp=*/true);
    BluezDevice device;
    device.address = ADDRESS;
    device.console = sim.path();
    device.mtu = mtu;
    FakeBluez bluez({device});
    write_file(home / "pkg.vfw", make_package("0.9.8", kilobytes * 1024, "velkor"));
    RunOptions o;
    o.args = {"update", "pkg.vfw", "--port", "ble:" + ADDRESS};
    o.env = bluez.env();
    o.env["HOME"] = home.path().string();
    o.env["VELKOR_UPDATE_URL"] = std::nullopt;
    o.cwd = home.path().string();
    o.timeout = 600;
    RunResult r = run_program(console_exe(), o);
    boost::smatch m;
    const bool rate = boost::regex_search(r.out, m, boost::regex(R"(\(([0-9.]+) KB/s, one block at a time\))"));
    auto s = bluez.stats(ADDRESS);
    const double kb = static_cast<double>(s.bytes) / 1024.0;
    const double share = s.calls ? 100.0 * s.command / s.calls : 0;
    std::printf("pieces of %3d bytes: %s KB/s (the program's figure), %.1f D-Bus writes per KB, "
                "%.0f %% without response, at most %d without response in a row %s\n",
                mtu - 3, rate ? m[1].str().c_str() : "?", kb > 0 ? s.calls / kb : 0.0, share, s.max_run,
                s.max_run <= 3 ? "OK" : "TOO MANY");
    if (r.status != 0) std::printf("  the update failed:\n%s%s\n", r.out.c_str(), r.err.c_str());
    return r.status == 0 && s.max_run <= 3;
}

bool idle_cpu(double seconds) {
    ScratchFolder home;
    SimProcess sim({}, /*tcp=*/true);
    BluezDevice device;
    device.address = ADDRESS;
    device.console = sim.path();
    FakeBluez bluez({device});
    PtyTerminal term(console_exe(), {"--port", "ble:" + ADDRESS},
                     {{"HOME", home.path().string()},
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""},
                      {"DBUS_SYSTEM_BUS_ADDRESS", bluez.bus_address()}});
    if (!term.wait_for("[connected to ", 60)) {
        std::printf("idle: the console did not start\n%s\n", term.screen().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start
    const double c0 = cpu_seconds(term.pid());
    const double t0 = mono_now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = cpu_seconds(term.pid());
    const double t1 = mono_now();
    term.type("\x1b[21~");  // F10
    term.wait_exit(20);
    if (c0 < 0 || c1 < 0) {
        std::printf("idle: CPU time not readable on this system (/proc)\n");
        return false;
    }
    const double pct = (c1 - c0) / (t1 - t0) * 100.0;
    std::printf("idle CPU of a console on a Low Energy link over %.1f s: %.3f s of CPU = %.2f %% of one core "
                "(the serial console's goal: under 1 %%) %s\n",
                t1 - t0, c1 - c0, pct, pct < 1.0 ? "OK" : "OVER");
    return pct < 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t kilobytes = argc > 1 ? std::stoul(argv[1]) : 32;
    const double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
    if (!fake_bluez_possible()) {
        std::printf("needs dbus-daemon and python3-dbusmock (scripts/setup.sh)\n");
        return 2;
    }
    bool ok = throughput(247, kilobytes);
    ok = throughput(23, kilobytes) && ok;
    ok = idle_cpu(seconds) && ok;
    return ok ? 0 : 1;
}
