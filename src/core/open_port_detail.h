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

// The hint for a given system (Windows, or else POSIX) and a given way of
// finding the other copies (asked for only when the error says that another
// program holds the port).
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
// part way gives what it had found); POSIX systems read /proc where it has
// Linux's form; nothing when no snapshot could be taken.
std::optional<ProcessSnapshot> _process_snapshot();

#ifndef _WIN32
// The snapshot read from a /proc tree (`proc`, tests give a fake one) for the
// process `self`: each numeric folder's "stat" gives the parent, its "exe"
// link the executable's file name (else the short name in "stat"). In the
// order of the process ids; nothing when the folder cannot be read or holds
// no process.
std::optional<ProcessSnapshot> _process_snapshot_in(const std::string& proc, std::uint32_t self);
#endif

// The other copies of this program in a snapshot. `mine` is this program's
// own executable file name in lower case (empty when unknown).
std::vector<CopyEntry> _copies_in(const ProcessSnapshot& snapshot, const std::string& mine);

}  // namespace velkor
