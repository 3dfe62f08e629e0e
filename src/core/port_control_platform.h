// What port_control.cpp needs from the system. Private to src/core.
//
// port_control_posix.cpp and port_control_win32.cpp each define both
// functions; everything else about port control is shared.
#pragma once

#include <functional>

#include "core/port.h"

namespace velkor {

// Windows: writes a write time-out of `seconds` into the system time-outs
// (COMMTIMEOUTS) of the serial port `ser`:
// WriteTotalTimeoutConstant = comm_write_timeout_ms(seconds),
// WriteTotalTimeoutMultiplier = 0, the read fields left as they were
// (GetCommTimeouts, then SetCommTimeouts). A port of src/core does that
// itself, under its guard against a close on another thread; any other port
// is reached through the handle it lends (os_handle()). On success it also
// makes `ser.write_timeout()` report `seconds`, unrounded, without setting
// the port up again, and returns true. Returns false, having changed none of
// the system time-outs, when the port has no serial handle or either system
// call fails; the caller then uses the port's ordinary setting.
// Elsewhere: always false.
bool set_comm_write_timeout(Port& ser, double seconds);

// Windows: registers (once, for the rest of the process) a console control
// handler that, for a window close, sign-out or shut-down (event codes 2, 5
// and 6), runs `action`, ignores any error of it and ends the process at once
// with status 0; other events (Ctrl+C, Ctrl+Break) are passed on. The handler
// and `action` are kept alive until the process ends. Elsewhere: nothing.
void install_window_close_handler(std::function<void()> action);

// Milliseconds for WriteTotalTimeoutConstant: `seconds` × 1000 truncated,
// never below 1 (0 would mean no time-out at all).
inline unsigned long comm_write_timeout_ms(double seconds) {
    double ms = seconds * 1000.0;
    if (!(ms >= 1.0)) return 1;  // also NaN
    if (ms >= 4294967294.0) return 4294967294UL;  // MAXDWORD would mean "no wait"
    return static_cast<unsigned long>(ms);
}

}  // namespace velkor
