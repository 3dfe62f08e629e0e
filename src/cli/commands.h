// The one-shot commands and the checks they make before connecting.
#pragma once

#include <optional>
#include <string>

#include "core/port.h"
#include "core/settings.h"
#include "firmware/version.h"

namespace velkor {

struct CommandLine;

// `ports`: lists the connections (and adapters in Low Energy range).
int run_ports(bool verbose);

// Before connecting: `update FILE` reads and tests the package; `macros-load`
// reads and tests the macro file. Returns the package for `update FILE`.
std::optional<Package> check_before_connecting(const CommandLine& args);

// After connecting: runs the command on the open port; closes it when the
// command ended normally; returns 0.
int run_command(const CommandLine& args, const PortPtr& ser, const std::string& port_name,
                const std::optional<Package>& package, Settings& cfg);

}  // namespace velkor
