// Stand-ins until the serial ports are built; this file goes when they land.
#include "core/errors.h"
#include "core/port_control.h"
#include "core/port_listing.h"
#include "core/serial_port.h"

namespace velkor {

#ifndef _WIN32
PortPtr open_serial(const std::string&, double, double) { throw PortError("serial ports are not built yet"); }
std::vector<PortInfo> enumerate_ports() { return {}; }
#endif
void set_write_timeout(Port& ser, double seconds) { ser.set_write_timeout_plain(seconds); }
void close_port_now(const PortPtr& ser, double) {
    if (ser) ser->close();
}
void on_window_close(std::function<void()>) {}

}  // namespace velkor
