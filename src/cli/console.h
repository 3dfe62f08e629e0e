// The interactive console.
#pragma once

#include <string>

#include "core/port.h"

namespace velkor {

// Runs the console on an open port until F10. Defined with the console.
void run_console(const std::string& port_name, const PortPtr& ser);

}  // namespace velkor
