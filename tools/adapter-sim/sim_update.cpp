// Update mode: the ready line, the YMODEM receiver, the report and the restart.
//
// Settings read (state.get):
//   ymodem_g           "off": ignore the sender's "G" (one block at a time)
//   no_ready           on: answer "U" without the ready line
//   half_ready         on: print only the first part of the ready line
//   nak_block, nak_times   refuse data block N (from 1) M times (default 1)
//   cancel_at_block    cancel with two CAN when data block N arrives
//   vanish_at_block    the link goes away when data block N arrives, back
//                      after vanish_for seconds (default: never)
//   vanish_at_eot      on: the link goes away as the end of the file (EOT)
//                      arrives, unanswered, back after vanish_for seconds
//   vanish_before_report  on: the link goes away once the transfer is over,
//                      before the report, back after vanish_for seconds
//   ack_delay          seconds spent on each data block (a slow adapter)
//   eot_ack_delay      seconds before the end of the file is answered
//   no_eot_ack         on: refuse every EOT; "silent": never answer one
//   nak_first_eot      on: refuse the first EOT, take the second
//   no_install_phrase  on: report the file as not installed
//   restart_after      seconds away after installing (default 3; -1: never back)
//   new_version        the version that runs after the restart (default: the
//                      package's own)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_parts.h"
#include "sim_time.h"
#include "sim_ymodem.h"

namespace sim {

namespace {

bool is_on(const std::string& v) { return v == "1" || v == "on" || v == "true" || v == "yes"; }

double number(const SimState& state, const std::string& key, double fallback) {
    std::string v = state.get(key);
    if (v.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    return end && *end == '\0' ? d : fallback;
}

uint32_t le32_at(const std::string& d, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24;
}

std::string field(const std::string& d, size_t at, size_t size) {
    std::string f = d.substr(at, size);
    while (!f.empty() && f.back() == '\0') f.pop_back();
    return f;
}

// What the adapter makes of a received package: empty when it takes it (and
// `version` is set), else why not.
std::string check_package(const std::string& d, std::string& version) {
    if (d.size() < 128 || d.compare(0, 8, "PDFWPKG1") != 0) return "not a firmware package";
    if (field(d, 8, 16) != "velkor") return "firmware for another product";
    if (d.size() < 128 + static_cast<uint64_t>(le32_at(d, 40))) return "the package is cut short";
    version = field(d, 24, 16);
    return "";
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Drops what the computer still sends, then says why the transfer ended.
void end_quietly(SimIo& io, const std::string& note) {
    ByteStream in(io);
    in.drain(0.5, 10.0);
    io.send("\r\n[firmware update stopped: " + note + "]\r\n");
}

}  // namespace

std::string stand_in_package(const std::string& version, uint32_t mhz, uint32_t image_size) {
    auto text = [](const std::string& t) {
        std::string f = t.substr(0, 16);
        f.resize(16, '\0');
        return f;
    };
    auto le32 = [](uint32_t v) {
        std::string b;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return b;
    };
    std::string p = "PDFWPKG1" + text("velkor") + text(version) + le32(image_size) + le32(mhz) + std::string(16, '\0');
    // An image that does not compress away, as a real one would not.
    uint32_t x = 0x12345678u ^ image_size;
    for (uint32_t i = 0; i < image_size; ++i) {
        x = x * 1664525u + 1013904223u;
        p.push_back(static_cast<char>(x >> 24));
    }
    return p + std::string(64, '\x5a');
}

void handle_update(SimIo& io, SimState& state) {
    if (is_on(state.get("no_ready"))) {
        io.send("\r\n?\r\n");
        return;
    }
    if (is_on(state.get("half_ready"))) {
        io.send("\r\n[firmware update: ready");
        return;
    }
    io.send("\r\n[firmware update: ready for YMODEM]\r\n");

    ReceiveOptions o;
    o.allow_streaming = state.get("ymodem_g", "on") != "off";
    o.nak_block = static_cast<long>(number(state, "nak_block", 0));
    o.nak_times = static_cast<int>(number(state, "nak_times", 1));
    o.cancel_at_block = static_cast<long>(number(state, "cancel_at_block", 0));
    o.vanish_at_block = static_cast<long>(number(state, "vanish_at_block", 0));
    o.block_delay = number(state, "ack_delay", 0);
    o.eot_delay = number(state, "eot_ack_delay", 0);
    o.on_eot = [&state] {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.eots;
    };
    const std::string no_eot = state.get("no_eot_ack");
    if (is_on(state.get("vanish_at_eot")))
        o.eot = "vanish";
    else if (no_eot == "silent")
        o.eot = "silent";
    else if (is_on(no_eot))
        o.eot = "nak";
    else if (is_on(state.get("nak_first_eot")))
        o.eot = "nak_first";

    ReceiveResult r = ymodem_receive(io, o);
    using Outcome = ReceiveResult::Outcome;
    switch (r.outcome) {
        case Outcome::done:
            if (is_on(state.get("vanish_before_report"))) {
                // The answer to the closing block reaches the computer first.
                pause(0.5);
                state.restart(number(state, "vanish_for", -1));
                return;
            }
            break;
        case Outcome::vanished:
            state.restart(number(state, "vanish_for", -1));
            return;
        case Outcome::sender_cancelled:
        case Outcome::we_cancelled:
        case Outcome::timed_out:
            end_quietly(io, r.reason);
            return;
    }

    std::string report = "\r\n[received " + r.name + ": " + std::to_string(r.data.size()) + " bytes in " +
                         std::to_string(r.blocks) + " blocks" + (r.streamed ? ", streamed" : "") + "]\r\n";
    if (r.verbose) {
        const double rate = r.seconds > 0 ? r.data.size() / r.seconds / 1024.0 : 0.0;
        report += "[transfer: " + fmt("%.0f", r.seconds * 1000) + " ms, " + fmt("%.1f", rate) + " KB/s, " +
                  std::to_string(r.repeats) + " blocks sent again]\r\n";
    }
    std::string version;
    std::string why = check_package(r.data, version);
    if (r.declared >= 0 && static_cast<size_t>(r.declared) > r.data.size()) why = "the file ended early";
    if (why.empty() && is_on(state.get("no_install_phrase"))) why = "the signature does not match";
    if (!why.empty()) {
        io.send(report + "[firmware not installed: " + why + "; checked in 0.2 seconds]");
        // The computer stops reading at the report's end; the prompt comes
        // after that, not on the report's last line.
        pause(0.5);
        return;
    }
    const double away = number(state, "restart_after", 3);
    const std::string shown = state.get("new_version");
    if (!shown.empty()) version = shown;
    io.send(report + "[firmware checked: installing it and restarting; back in about " +
            fmt("%.0f", away < 0 ? 3 : away) + " seconds]");
    // Let the report reach the computer before the link goes.
    pause(0.5);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.version = version;
    }
    if (state.restart) state.restart(away);
}

}  // namespace sim
