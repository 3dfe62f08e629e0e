// The operating system's serial ports, and the "socket://" and "loop://" forms.
#pragma once

#include <string>
#include <string_view>

#include "core/port.h"

namespace velkor {

// How the error of a serial device that another program holds ends (POSIX:
// "could not open port NAME: in use by another program").
inline constexpr std::string_view PORT_IN_USE = "in use by another program";

// Opens at 115200 8N1 without flow control, read time-out `timeout`,
// write time-out `write_timeout`. Throws PortError with the system's reason;
// std::invalid_argument for a URL form it does not know. On POSIX a serial
// device is this program's alone while it is open (an exclusive flock that
// other serial tools honour too); one that another program holds is refused
// with PORT_IN_USE before anything is changed on it.
PortPtr open_serial(const std::string& name, double timeout = 0.05, double write_timeout = 30.0);

}  // namespace velkor
