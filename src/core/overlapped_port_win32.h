// The port behind serial devices and TCP connections on Windows: a handle
// opened for overlapped I/O. Private to src/core.
#pragma once

#ifndef _WIN32
#error "core/overlapped_port_win32.h is for the Windows build only"
#endif

#include <cstdint>
#include <string>

#include "core/port.h"

namespace velkor {

// Takes ownership of an open, configured serial handle (FILE_FLAG_OVERLAPPED,
// its COMMTIMEOUTS already set for `timeout` and `write_timeout`).
PortPtr make_serial_port(void* handle, std::string name, double timeout, double write_timeout);

// Takes ownership of a connected socket (a SOCKET) that allows overlapped I/O.
PortPtr make_socket_port(std::uintptr_t socket, std::string url, double timeout, double write_timeout);

}  // namespace velkor
