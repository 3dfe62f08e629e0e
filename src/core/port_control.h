// Acting on a port from outside the reading and writing.
#pragma once

#include <functional>

#include "core/port.h"

namespace velkor {

// The one way to change an open port's write time-out.
void set_write_timeout(Port& ser, double seconds);

// Cancels blocked calls, lowers DTR and closes the port on a background
// thread; returns once closed or after `within` seconds. Never throws.
void close_port_now(const PortPtr& ser, double within = 2.5);

// Windows: closing the console window, signing out or shutting down runs
// `action` and ends the process with status 0. Elsewhere nothing.
void on_window_close(std::function<void()> action);

}  // namespace velkor
