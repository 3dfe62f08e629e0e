// Stand-ins for the POSIX serial ports, their listing and port control; this
// file goes when the POSIX implementations land (serial_platform.h and
// port_control_platform.h say what they must do).
#include "core/errors.h"
#include "core/port_control_platform.h"
#include "core/port_listing.h"
#include "core/serial_platform.h"

namespace velkor {

PortPtr open_device_port(const std::string&, double, double) {
    throw PortError("serial ports are not built yet on this system");
}
PortPtr open_socket_port(const std::string&, const std::string&, int, double, double) {
    throw PortError("socket:// ports are not built yet on this system");
}
std::vector<PortInfo> enumerate_ports() { return {}; }
bool set_comm_write_timeout(Port&, void*, double) { return false; }
void install_window_close_handler(std::function<void()>) {}

}  // namespace velkor
