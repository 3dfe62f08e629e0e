// Opening a connection by its name.
#pragma once

#include <string>
#include <vector>

#include "core/port.h"

namespace velkor {

// Opens `name`: a Low Energy name, a serial device or a serial-port URL
// ("socket://host:port", "loop://"). Tries again every 2 s until `wait`
// seconds have passed (at least once), then throws UserError
// "Can't open NAME: REASON" (+ the port-in-use hint).
PortPtr open_port(const std::string& name, double wait = 0.0, bool quiet = false);

// Text to append to "Can't open ...": empty, or a paragraph starting "\n\n"
// when another program holds the port (Windows: the open was denied; POSIX:
// the device is locked, PORT_IN_USE).
std::string port_in_use_hint(const std::string& name, const std::string& error_text);

// Other running copies of this program (Windows, and POSIX systems with a
// Linux-style /proc; empty elsewhere).
struct CopyEntry {
    unsigned long pid;
    std::string exe;
};
std::vector<CopyEntry> other_copies();

}  // namespace velkor
