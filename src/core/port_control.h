// Acting on a port from outside the reading and writing.
#pragma once

#include <functional>

#include "core/port.h"
#include "core/thread_start.h"

namespace velkor {

// The one way to change an open port's write time-out.
void set_write_timeout(Port& ser, double seconds);

// How long close_port_now waits for the close unless told otherwise.
inline constexpr double CLOSE_PORT_WAIT = 2.5;

// Cancels blocked calls, lowers DTR and closes the port on a background
// thread started by `start`; returns once closed or after `within` seconds.
// Never throws.
void close_port_now(const PortPtr& ser, double within = CLOSE_PORT_WAIT,
                    const ThreadStarter& start = start_detached);

// Windows: closing the console window, signing out or shutting down runs
// `action` and ends the process with status 0. Elsewhere nothing.
void on_window_close(std::function<void()> action);

}  // namespace velkor
