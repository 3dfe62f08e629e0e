// The one-shot commands and the checks they make before connecting.
#pragma once

#include <optional>
#include <string>

#include "core/port.h"
#include "core/settings.h"
#include "firmware/version.h"

namespace velkor {

// `ports`: lists the connections (and adapters in Low Energy range); 0.
int run_ports(bool verbose);

// `update` before connecting: with a file, reads it and tests its header
// (UserError on failure) and returns the package; without one, nothing.
std::optional<Package> check_update_package(const std::optional<std::string>& file);

// `update` after connecting: installs the package (or the newest release when
// there is none). Returns the port that `main` closes: the one that the
// installation handed back, `ser` itself when nothing was installed, or null.
PortPtr run_update(const PortPtr& ser, const std::string& port_name,
                   const std::optional<Package>& package, bool verbose, Settings& cfg);

// `macros-load` before connecting: reads and tests the macro file.
void check_macro_file(const std::string& file);

// After connecting; `main` closes the port when they return.
void run_type(Port& ser, const std::string& file);
void run_macros_save(Port& ser, const std::string& file);
// False when the adapter stopped answering part way.
bool run_macros_load(Port& ser, const std::string& file, bool clear);

}  // namespace velkor
