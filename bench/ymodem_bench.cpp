// YMODEM throughput into the simulator's receiver over pseudo-terminals:
// the program's sender (streaming, and one block at a time) against lrzsz's
// `sb --ymodem -k`, all through the same socat hop into the same receiver.
// Usage: ymodem_bench [megabytes] [rounds]   (defaults: 4 MB, 3 rounds; best round counts)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/serial_port.h"
#include "firmware/ymodem.h"
#include "firmware/ymodem_peers_posix.h"
#include "sim_ymodem.h"
#include "support/scratch_folder.h"

using namespace velkor;

namespace {

struct Result {
    bool ok = false;
    double rate = 0;   // KB/s, file bytes from block 0 to the end of the file
    double wall = 0;   // seconds for the whole exchange
    std::string note;
};

std::string data_of(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

bool serial_ok = true;

// The program's port on a pseudo-terminal: the serial port when it opens one,
// else the tests' plain terminal port.
PortPtr open_sender_port(const std::string& path) {
    if (serial_ok) {
        try {
            return open_serial(path);
        } catch (const PortError&) {
            serial_ok = false;
        }
    }
    return std::make_shared<test::TerminalFdPort>(test::open_terminal(path));
}

Result receive(const std::string& link, const std::string& expected, char request, bool allow_streaming,
               const std::function<void()>& sender) {
    Result res;
    test::FdSimIo io(test::open_terminal(link));
    sim::ReceiveOptions o;
    o.first_request = request;
    o.allow_streaming = allow_streaming;
    o.first_delay = 0;
    sim::ReceiveResult r;
    const double t0 = mono_now();
    std::thread rx([&] { r = sim::ymodem_receive(io, o); });
    sender();
    rx.join();
    res.wall = mono_now() - t0;
    res.ok = r.outcome == sim::ReceiveResult::Outcome::done && r.data == expected;
    res.rate = r.seconds > 0 ? r.data.size() / r.seconds / 1024.0 : 0;
    if (!res.ok) res.note = "failed: " + r.reason;
    return res;
}

Result program_sender(const std::string& dir, const std::string& data, bool streaming) {
    test::SocatPeer socat(dir, dir + "/rx", {}, dir + "/tx");
    if (!socat.linked()) return Result{false, 0, 0, "socat did not start"};
    std::string error;
    Result res = receive(dir + "/rx", data, 'C', streaming, [&] {
        try {
            PortPtr port = open_sender_port(dir + "/tx");
            YmodemSender s(port);
            s.send("firmware.vfw", data);
            port->close();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!error.empty()) res = Result{false, 0, res.wall, "failed: " + error};
    return res;
}

Result lrzsz_sender(const std::string& dir, const std::string& data, char request) {
    test::write_file(dir + "/firmware.vfw", data);
    test::SocatPeer sb(dir, dir + "/rx", {"sb", "--ymodem", "-k", "firmware.vfw"});
    if (!sb.linked()) return Result{false, 0, 0, "socat did not start"};
    Result res = receive(dir + "/rx", data, request, true, [] {});
    sb.wait(10);
    return res;
}

Result best_of(int rounds, const std::function<Result()>& run) {
    Result best;
    for (int i = 0; i < rounds; ++i) {
        Result r = run();
        if (!r.ok) return r;
        if (!best.ok || r.rate > best.rate) best = r;
    }
    return best;
}

void show(const char* what, const Result& r) {
    if (r.ok)
        std::printf("  %-44s %9.1f KB/s   (%.2f s in all)\n", what, r.rate, r.wall);
    else
        std::printf("  %-44s %s\n", what, r.note.c_str());
}

}  // namespace

// A function try block, so that the scratch folder is removed when anything
// throws.
int main(int argc, char** argv) try {
    const double mb = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (!test::have_program("socat") || !test::have_program("sb")) {
        std::fprintf(stderr, "socat and lrzsz are needed (scripts/setup.sh installs them)\n");
        return 1;
    }
    const std::string data = data_of(static_cast<size_t>(mb * 1024 * 1024));
    const test::ScratchFolder scratch;
    const std::string dir = scratch.path().string();

    std::printf("YMODEM into the simulator's receiver, %.1f MB, best of %d, pseudo-terminals through socat\n", mb,
                rounds);
    Result streamed = best_of(rounds, [&] { return program_sender(dir, data, true); });
    Result one_by_one = best_of(rounds, [&] { return program_sender(dir, data, false); });
    Result sb = best_of(rounds, [&] { return lrzsz_sender(dir, data, 'C'); });
    Result sb_g = best_of(rounds, [&] { return lrzsz_sender(dir, data, 'G'); });
    std::printf("  (the program's port: %s)\n", serial_ok ? "the serial port" : "the tests' terminal port");
    show("program, streaming (YMODEM-G)", streamed);
    show("program, one block at a time", one_by_one);
    show("sb --ymodem -k, one block at a time", sb);
    show("sb --ymodem -k, streaming (receiver asks G)", sb_g);
    // Like against like: each of the program's modes against sb in the same mode.
    auto ratio = [](const char* what, const Result& program, const Result& lrzsz) {
        if (program.ok && lrzsz.ok && lrzsz.rate > 0)
            std::printf("  ratio, %-38s %9.2f\n", what, program.rate / lrzsz.rate);
        else
            std::printf("  ratio, %-38s %9s\n", what, "n/a");
    };
    ratio("streaming: program / sb", streamed, sb_g);
    ratio("one block at a time: program / sb", one_by_one, sb);
    return streamed.ok && one_by_one.ok && sb.ok && sb_g.ok ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "ymodem_bench: %s\n", e.what());
    return 1;
}
