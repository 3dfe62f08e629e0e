#include <windows.h>

#include <optional>

#include "core/bytes.h"
#include "core/connections.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/win32_support.h"

namespace velkor {

// Windows keeps the name of each paired Classic Bluetooth device under its
// address; a name that cannot be read is no name, never an error.
std::string _windows_bt_name(const std::string& addr12) {
    try {
        const std::wstring path =
            L"SYSTEM\\CurrentControlSet\\Services\\BTHPORT\\Parameters\\Devices\\" + widen(ascii_lower(addr12));
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
        OwnedKey owned(key);
        std::optional<RegistryValue> value = read_registry_value(key, L"Name");
        return value ? strip(registry_value_text(*value)) : "";
    } catch (const std::exception&) {
        return "";
    }
}

namespace {

// Ctrl+C ends a console read at once, while its handler runs on a thread of
// its own: give the handler a moment to mark the interrupt before an empty
// read is taken for the end of input.
void settle_interrupt() {
    if (on_main_thread() && !interrupt_pending()) WaitForSingleObject(interrupt_event(), 200);
    check_interrupt();
}

// One character typed at the console, as UTF-8; nothing at the end of input.
std::optional<std::string> console_char(HANDLE in) {
    wchar_t c[2];
    DWORD n = 0;
    check_interrupt();
    if (!ReadConsoleW(in, c, 1, &n, nullptr) || n == 0) {
        settle_interrupt();
        return std::nullopt;
    }
    if (c[0] >= 0xD800 && c[0] <= 0xDBFF) {
        DWORD m = 0;
        if (ReadConsoleW(in, c + 1, 1, &m, nullptr) && m == 1) return narrow(std::wstring_view(c, 2));
    }
    return narrow(std::wstring_view(c, 1));
}

// One byte of a pipe or file; nothing at the end of input. On the main
// thread a pipe is waited on in short slices, so that Ctrl+C is noticed.
std::optional<std::string> stream_byte(HANDLE in) {
    if (on_main_thread() && GetFileType(in) == FILE_TYPE_PIPE) {
        for (;;) {
            check_interrupt();
            DWORD avail = 0;
            if (!PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) break;
            WaitForSingleObject(interrupt_event(), 10);
        }
    }
    char c;
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) return std::nullopt;
    return std::string(1, c);
}

}  // namespace

std::string stdin_line(const std::string& prompt) {
    write_stdout(prompt);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const bool console = stdin_is_terminal();
    std::string line;
    bool ended = false;
    // One character at a time, so that nothing after the line end is taken
    // from whoever reads standard input next.
    for (;;) {
        std::optional<std::string> c = console ? console_char(in) : stream_byte(in);
        // Ctrl+Z at the start of a console line is the console's end of input.
        if (!c || (console && line.empty() && *c == "\x1a")) {
            ended = true;
            break;
        }
        if (*c == "\n") break;
        line += *c;
    }
    if (ended && line.empty()) throw EndOfInput();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace velkor
