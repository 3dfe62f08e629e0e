// The operating system's serial ports, and the "socket://" and "loop://" forms.
#pragma once

#include <string>

#include "core/port.h"

namespace velkor {

// Opens at 115200 8N1 without flow control, read time-out `timeout`,
// write time-out `write_timeout`. Throws PortError with the system's reason;
// std::invalid_argument for a URL form it does not know.
PortPtr open_serial(const std::string& name, double timeout = 0.05, double write_timeout = 30.0);

}  // namespace velkor
