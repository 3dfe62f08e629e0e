// How open_serial reaches each kind of serial port. Private to src/core.
//
// open_serial (serial_port.cpp, shared by every system) tells the URL forms
// from device names and calls one of the openers below. The device and socket
// openers have one definition per system (serial_port_<sys>.cpp,
// socket_port_<sys>.cpp); the loop-back port is the same everywhere.
//
// Every opener returns an open port at 115200 8N1 without flow control, with
// the given read time-out (seconds; < 0: wait for ever) and write time-out
// (seconds; 0: no limit). Failures throw PortError whose text is complete for
// the user: it names the port and gives the system's own reason.
#pragma once

#include <string>

#include "core/port.h"

namespace velkor {

// A device name as the system knows it ("/dev/ttyACM0", "COM5"). DTR is
// raised after opening; a port that refuses it is used without it.
PortPtr open_device_port(const std::string& name, double timeout, double write_timeout);

// A serial link carried over TCP: "socket://host:port", already split by
// parse_socket_url. `url` is the whole name, for messages. The connection is
// given up after SOCKET_CONNECT_TIMEOUT seconds.
PortPtr open_socket_port(const std::string& url, const std::string& host, int port, double timeout,
                         double write_timeout);

// "loop://": what is written comes back to be read.
PortPtr open_loop_port(double timeout, double write_timeout);

inline constexpr double SOCKET_CONNECT_TIMEOUT = 5.0;

struct SocketAddress {
    std::string host;  // without the brackets of an IPv6 literal
    int port = 0;
};

// Splits "socket://host:port" ("socket://[::1]:7000" for IPv6). Throws
// PortError with a readable text when the host or the port is missing or the
// port is not a number from 0 to 65535.
SocketAddress parse_socket_url(const std::string& url);

}  // namespace velkor
