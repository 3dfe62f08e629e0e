// The serial ports of macOS: the call-out devices /dev/cu.*.
//
// Their USB identities and descriptions come from IOKit, which is not wired in
// yet: every field but the device name stays missing, so the scoring rules
// judge these ports by their names alone.
#include <algorithm>
#include <system_error>

#include "core/port_listing.h"

namespace velkor {

std::vector<PortInfo> enumerate_ports() {
    std::vector<PortInfo> ports;
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind("cu.", 0) != 0) continue;
        PortInfo p;
        p.device = it->path().string();
        ports.push_back(std::move(p));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

}  // namespace velkor
