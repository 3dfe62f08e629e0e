// The Windows side of port control: the serial handle's own write time-out
// and the console control handler for closing the window.
#include <windows.h>

#include <cmath>
#include <functional>
#include <memory>

#include "core/platform.h"
#include "core/win32_support.h"

namespace velkor {

unsigned long comm_write_timeout_ms(double seconds) {
    double ms = std::trunc(seconds * 1000.0);
    if (!(ms >= 1.0)) return 1;  // also NaN
    if (ms >= static_cast<double>(MAXDWORD - 1)) return MAXDWORD - 1;
    return static_cast<unsigned long>(ms);
}

bool set_comm_write_timeout(void* handle, double seconds) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    COMMTIMEOUTS t{};
    if (!GetCommTimeouts(static_cast<HANDLE>(handle), &t)) return false;
    t.WriteTotalTimeoutConstant = comm_write_timeout_ms(seconds);
    t.WriteTotalTimeoutMultiplier = 0;
    return SetCommTimeouts(static_cast<HANDLE>(handle), &t) != 0;
}

bool set_write_timeout_by_handle(Port& ser, double seconds) {
    if (ser.is_ble()) return false;
    void* handle = ser.os_handle();
    if (!set_comm_write_timeout(handle, seconds)) return false;
    if (auto* port = dynamic_cast<RecordsWriteTimeout*>(&ser))
        port->record_write_timeout(seconds);
    else
        ser.set_write_timeout_plain(seconds);
    return true;
}

bool is_window_close_event(unsigned long code) {
    return code == CTRL_CLOSE_EVENT || code == CTRL_LOGOFF_EVENT || code == CTRL_SHUTDOWN_EVENT;
}

namespace {

// The system may call the handler at any moment until the process ends, so
// the action lives as long as the process (never destroyed).
std::function<void()>* g_close_action = nullptr;

BOOL WINAPI on_close_event(DWORD code) {
    if (!is_window_close_event(code)) return FALSE;  // Ctrl+C, Ctrl+Break: the next handler's
    if (g_close_action) {
        try {
            (*g_close_action)();
        } catch (...) {
        }
    }
    exit_now(0);
}

}  // namespace

void install_window_close_handler(std::function<void()> action) {
    g_close_action = new std::function<void()>(std::move(action));
    SetConsoleCtrlHandler(on_close_event, TRUE);
}

}  // namespace velkor
