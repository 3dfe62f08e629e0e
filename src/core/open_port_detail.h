// The parts of opening a connection that tests and the platform files reach.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connections.h"
#include "core/open_port.h"

namespace velkor {

class BleLinkPort;

// What open_port does at each step; the real steps by default.
struct OpenSteps {
    // Opens a serial device or a serial-port URL.
    std::function<PortPtr(const std::string& name)> serial;
    // Connects the Low Energy port.
    std::function<std::shared_ptr<BleLinkPort>(const std::string& name, bool quiet)> ble;
    // The connections as `list_ports()` gives them.
    std::function<std::vector<ConnectionChoice>()> list;
    // What is added to "Can't open ...".
    std::function<std::string(const std::string& name, const std::string& error_text)> hint;
};
OpenSteps default_open_steps();
PortPtr open_port(const std::string& name, double wait, bool quiet, const OpenSteps& steps);

// The hint for a given system and a given way of finding the other copies
// (asked for only when the error says the port was refused).
std::string port_in_use_hint(const std::string& name, const std::string& error_text, bool windows,
                             const std::function<std::vector<CopyEntry>()>& copies);

// One process as the system's snapshot lists it.
struct ProcessRecord {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::string exe;  // executable file name (UTF-8), in the system's letter case
};

struct ProcessSnapshot {
    std::uint32_t self = 0;               // this process's id
    std::vector<ProcessRecord> processes;  // in the system's order
};

// Platform: Windows takes the system's process snapshot (a walk that fails
// part way gives what it had found); nothing when no snapshot could be taken,
// and nothing at all on the other systems.
std::optional<ProcessSnapshot> _process_snapshot();

// The other copies of this program in a snapshot. `mine` is this program's
// own executable file name in lower case (empty when unknown).
std::vector<CopyEntry> _copies_in(const ProcessSnapshot& snapshot, const std::string& mine);

}  // namespace velkor
