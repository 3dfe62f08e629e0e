// Small Windows helpers shared by the *_win32 files of src/core and src/cli,
// and the decisions in them that are tested on their own. Only *_win32 files
// include it.
#pragma once

#ifndef _WIN32
#error "core/win32_support.h is for the Windows build only"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velkor {

// --- text ---------------------------------------------------------------

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// One argument of a command line, quoted so that the C runtime's parser gives
// it back unchanged.
std::wstring quoted_argument(const std::wstring& arg);

// The category of Windows error codes (GetLastError); its messages are the
// system's own texts (system_error_text).
const std::error_category& win32_category();
// std::system_error for a Windows error code: win32_error(GetLastError(), "what failed").
std::system_error win32_error(unsigned long code, const std::string& what);

// --- the registry -----------------------------------------------------------

// One value of a registry key: its kind (REG_SZ, REG_BINARY...) and bytes.
struct RegistryValue {
    unsigned long type = 0;
    std::string data;
};

// An open registry key (an HKEY), closed when it goes.
struct OwnedKey {
    void* key = nullptr;
    OwnedKey() = default;
    explicit OwnedKey(void* k) : key(k) {}
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;
    ~OwnedKey();
};

// The value `name` of an open key (an HKEY); nothing when it cannot be read.
std::optional<RegistryValue> read_registry_value(void* key, const std::wstring& name);

// A value as text: bytes cut at their first NUL and decoded as UTF-8 (each
// invalid sequence replaced); a string as itself up to its end, a list of
// strings joined by blanks, a number in decimal.
std::string registry_value_text(const RegistryValue& value);

// --- handles --------------------------------------------------------------

// A handle (a HANDLE) closed when it goes; null and INVALID_HANDLE_VALUE hold
// nothing.
struct OwnedHandle {
    void* h = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(void* handle) : h(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    void reset();
};

// --- files ----------------------------------------------------------------

// The path that `path` finally leads to (symbolic links and junctions
// followed), in DOS form; nothing when it cannot be opened.
std::optional<std::wstring> final_path_of(const std::wstring& path);

// --- the console window -------------------------------------------------

// A packaging launcher that shares the console window with the program it
// starts sets this variable (any value); the program only tests its presence.
inline constexpr const char* LAUNCHER_ENV = "VELKOR_LAUNCHER";

// How many process ids GetConsoleProcessList is given room for.
inline constexpr unsigned long CONSOLE_LIST_ROOM = 8;

// Whether a console window with `count` attached processes (0: the call
// failed) belongs to the program alone; a launcher that announced itself is
// counted as part of the program.
bool own_console_decision(unsigned long count, bool launcher_present);

// --- port control ---------------------------------------------------------

// Writes `ms` into the write fields of a serial handle's COMMTIMEOUTS
// (WriteTotalTimeoutConstant = ms, WriteTotalTimeoutMultiplier = 0), the read
// fields left as they were. False, with GetLastError() telling why, when
// GetCommTimeouts or SetCommTimeouts fails.
bool write_comm_write_timeout(void* handle, unsigned long ms);

// A port that writes a write time-out into its own handle's COMMTIMEOUTS
// itself, holding the handle so that a close on another thread cannot take
// it away meanwhile.
class SetsCommWriteTimeout {
public:
    virtual ~SetsCommWriteTimeout() = default;
    // As set_comm_write_timeout (port_control_platform.h) for this port:
    // false when it has no COMMTIMEOUTS or the system refuses them. Once the
    // port is closed it throws PortError("closed"), as its other calls do.
    virtual bool set_comm_write_timeout(double seconds) = 0;
};

// The console control events on which the window-close action runs: the
// window closing (2), signing out (5), shutting down (6).
bool is_window_close_event(unsigned long code);

// The console control handler that install_window_close_handler registers
// (port_control_platform.h): for a window-close event it runs the action and
// ends the process with status 0; for any other event it returns 0 (FALSE).
int window_close_handler(unsigned long code);

// --- serial ports -------------------------------------------------------------

// "COM5" -> "\\.\COM5"; a name that already has a device prefix stays as it is.
std::wstring serial_device_path(const std::string& name);

}  // namespace velkor
