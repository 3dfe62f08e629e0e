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

// Who holds a port, as far as the system lets this program see.
struct PortHolders {
    std::vector<CopyEntry> copies;  // copies of this program
    std::vector<CopyEntry> others;  // other programs
};

// Platform: Windows cannot tell who has a port open, so every other copy of
// this program is a suspect; POSIX systems ask the kernel who holds the
// device `name` itself.
PortHolders port_holders(const std::string& name);

// The hint for a given system (Windows, or else POSIX) and a given way of
// finding who holds the port (asked for only when the error says that
// another program holds it).
std::string port_in_use_hint(const std::string& name, const std::string& error_text, bool windows,
                             const std::function<PortHolders()>& holders);

// This program's own executable file name in lower case, as _is_copy and
// _copies_in take it; empty when the system does not say.
std::string own_exe_name();

// Whether an executable file name is this program's: any Velkor-Console, or
// `mine`, this program's own file name in lower case (empty when unknown).
bool _is_copy(const std::string& exe, const std::string& mine);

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

// Whether the text of a /proc/PID/fdinfo/N file shows a whole-file lock
// (flock) held through that descriptor on the file with the inode `inode` on
// the file system `dev_major`:`dev_minor`. Its "lock:" lines have the form of
// /proc/locks; the process number in them is whoever took the lock, which
// may have ended since (a child holds it on): that number does not matter.
// Waiting for a lock, or another kind of lock, is not holding this one.
bool _holds_flock(const std::string& fdinfo, unsigned dev_major, unsigned dev_minor, unsigned long long inode);

// Who holds the device `name`, read from a /proc tree (`proc`, tests give a
// fake one), leaving out the process `self`: every process whose "fdinfo"
// shows a whole-file lock on that very file, which includes processes that
// share the locked open file with its taker. Processes whose descriptors are
// not ours to see (another user's) are not known, and nobody is named for
// them. `mine` as for _is_copy. Nothing when the tree or the device cannot
// be read.
PortHolders _port_holders_in(const std::string& proc, std::uint32_t self, const std::string& name,
                             const std::string& mine);
#endif

// The other copies of this program in a snapshot. `mine` is this program's
// own executable file name in lower case (empty when unknown).
std::vector<CopyEntry> _copies_in(const ProcessSnapshot& snapshot, const std::string& mine);

}  // namespace velkor
