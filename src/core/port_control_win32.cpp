// Port control on Windows: a serial handle's own write time-out, and the
// console control handler that sees the window close.
#include <windows.h>

#include <functional>

#include "core/platform.h"
#include "core/port_control_platform.h"
#include "core/win32_support.h"

namespace velkor {

bool write_comm_write_timeout(void* handle, unsigned long ms) {
    COMMTIMEOUTS t{};
    if (!GetCommTimeouts(static_cast<HANDLE>(handle), &t)) return false;
    t.WriteTotalTimeoutConstant = ms;
    t.WriteTotalTimeoutMultiplier = 0;
    return SetCommTimeouts(static_cast<HANDLE>(handle), &t) != 0;
}

bool set_comm_write_timeout(Port& ser, double seconds) {
    if (auto* own = dynamic_cast<SetsCommWriteTimeout*>(&ser)) return own->set_comm_write_timeout(seconds);
    // A port that only lends its handle has no guard to take: it must keep
    // the handle open meanwhile.
    void* handle = ser.os_handle();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    if (!write_comm_write_timeout(handle, comm_write_timeout_ms(seconds))) return false;
    // Remembered as given, unrounded; the port is not set up again.
    ser.set_write_timeout_plain(seconds);
    return true;
}

bool is_window_close_event(unsigned long code) {
    return code == CTRL_CLOSE_EVENT || code == CTRL_LOGOFF_EVENT || code == CTRL_SHUTDOWN_EVENT;
}

namespace {

// The system may call the handler at any moment until the process ends, so
// the action is never destroyed.
std::function<void()>* g_close_action = nullptr;

BOOL WINAPI on_console_event(DWORD code) { return window_close_handler(code); }

}  // namespace

int window_close_handler(unsigned long code) {
    // Ctrl+C and Ctrl+Break go on to the handler installed before this one.
    if (!is_window_close_event(code)) return FALSE;
    if (g_close_action && *g_close_action) {
        try {
            (*g_close_action)();
        } catch (...) {
        }
    }
    exit_now(0);
}

void install_window_close_handler(std::function<void()> action) {
    if (g_close_action) {
        *g_close_action = std::move(action);
        return;
    }
    g_close_action = new std::function<void()>(std::move(action));
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace velkor
