// POSIX systems have no system time-outs on a serial handle and no console
// window to close: the shared code uses the ordinary settings.
#include "core/port_control_platform.h"

namespace velkor {

bool set_comm_write_timeout(Port&, double) { return false; }

void install_window_close_handler(std::function<void()>) {}

}  // namespace velkor
