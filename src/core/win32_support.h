// Windows pieces behind the portable interfaces (core/platform.h,
// core/port_control.h, core/open_port.h, core/serial_port.h), split out so
// that the decisions can be tested on their own. Only *_win32 files include it.
#pragma once

#ifndef _WIN32
#error "core/win32_support.h is for the Windows build only"
#endif

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/open_port.h"
#include "core/port.h"

namespace velkor {

// --- text ---------------------------------------------------------------

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The error category of Windows error codes (GetLastError), whose messages
// are the system's own texts.
const std::error_category& win32_category();
// std::system_error for a Windows error code, e.g. win32_error(GetLastError(), "CreateFileW").
std::system_error win32_error(unsigned long code, const std::string& what);

// The path that `path` finally leads to (symbolic links and junctions
// followed), in DOS form; nothing when it cannot be opened.
std::optional<std::wstring> final_path_of(const std::wstring& path);

// --- the console window -------------------------------------------------

// A packaging launcher that shares the console window with the program it
// starts sets this variable (any value); the program only tests its presence.
inline constexpr const char* LAUNCHER_ENV = "VELKOR_LAUNCHER";

// How many processes GetConsoleProcessList is given room for.
inline constexpr unsigned long CONSOLE_LIST_ROOM = 8;

// Whether a console window with `count` attached processes (0: the call
// failed) belongs to the program alone; the launcher's process is counted as
// the program's own when it is present.
bool own_console_decision(unsigned long count, bool launcher_present);

// --- port control ---------------------------------------------------------

// WriteTotalTimeoutConstant for a write time-out: whole milliseconds,
// truncated, never below 1.
unsigned long comm_write_timeout_ms(double seconds);

// Rewrites only the write fields of a serial handle's COMMTIMEOUTS
// (constant = comm_write_timeout_ms(seconds), multiplier 0), leaving the read
// fields and the rest of the port alone. False when GetCommTimeouts or
// SetCommTimeouts fails.
bool set_comm_write_timeout(void* handle, double seconds);

// A port that can take a write time-out already written to its handle's
// COMMTIMEOUTS without setting anything up again.
class RecordsWriteTimeout {
public:
    virtual ~RecordsWriteTimeout() = default;
    virtual void record_write_timeout(double seconds) = 0;
};

// The Windows way of set_write_timeout (port_control.h): for a port with a
// system handle that is no Low Energy port, writes the COMMTIMEOUTS and
// records `seconds` unrounded as the port's write time-out. False (nothing
// changed) when the port has no handle or a system call fails; the caller
// then takes the port's ordinary setting.
bool set_write_timeout_by_handle(Port& ser, double seconds);

// The console control events on which the window-close action runs: the
// window closing (2), signing out (5), shutting down (6).
bool is_window_close_event(unsigned long code);

// Registers, for the rest of the process, a console control handler that runs
// `action` on those events (ignoring its errors) and then ends the process
// with status 0; every other event (Ctrl+C, Ctrl+Break) is passed on.
void install_window_close_handler(std::function<void()> action);

// --- port-in-use hint -------------------------------------------------------

// One process of the system's process snapshot.
struct ProcessRecord {
    unsigned long pid = 0;
    unsigned long parent = 0;
    std::wstring exe;  // file name as the system reports it
};

// The other copies of this program among `processes`: skips every process
// whose id or parent id is `self` or `parent`; keeps a name that begins with
// "velkor-console" or equals `mine` (both in lower case). Snapshot order.
std::vector<CopyEntry> pick_copies(const std::vector<ProcessRecord>& processes, unsigned long self,
                                   unsigned long parent, const std::wstring& mine);

// pick_copies over the system's process snapshot; empty when the snapshot
// cannot be taken, what was found so far when the walk fails.
std::vector<CopyEntry> snapshot_copies();

// --- serial ports -------------------------------------------------------------

// "COM5" -> "\\.\COM5"; a name that already has a device prefix stays as it is.
std::wstring serial_device_path(const std::string& name);

// A Windows serial device ("COM5", "\\.\COM12"), 115200 8N1, no flow control,
// DTR raised. Throws PortError with the system's reason.
PortPtr open_serial_device(const std::string& name, double timeout, double write_timeout);

}  // namespace velkor
