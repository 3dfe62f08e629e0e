// Serial devices on Windows ("COM5", "\\.\COM12").
#include <windows.h>

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/output.h"
#include "core/overlapped_port_win32.h"
#include "core/platform.h"
#include "core/port_control_platform.h"
#include "core/serial_platform.h"
#include "core/win32_support.h"

namespace velkor {

// "COM12" becomes "\\.\COM12": Windows finds ports from COM10 up only with this prefix, and it
// works for lower ones too. A name that already starts with two backslashes is kept as it is.
std::wstring serial_device_path(const std::string& name) {
    std::wstring w = widen(name);
    if (w.rfind(L"\\\\", 0) == 0) return w;
    return L"\\\\.\\" + w;
}

PortPtr open_device_port(const std::string& name, double timeout, double write_timeout) {
    // Share mode 0 makes a second open of the port fail while this handle lives.
    // FILE_FLAG_OVERLAPPED obliges reads and writes on the handle to pass an OVERLAPPED structure.
    HANDLE h = CreateFileW(serial_device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw PortError("could not open port " + visible(name) + ": " +
                        system_error_text(static_cast<int>(GetLastError())));
    // The error code comes in as an argument because it must be fetched before CloseHandle, which
    // may overwrite it.
    auto fail = [&](DWORD err) {
        CloseHandle(h);
        return PortError("could not configure port " + visible(name) + ": " + system_error_text(static_cast<int>(err)));
    };

    SetupComm(h, 4096, 4096);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starting from the driver's current state keeps sensible values in the fields not set below.
    if (!GetCommState(h, &dcb)) throw fail(GetLastError());
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) throw fail(GetLastError());

    // A read of one byte ends after the read time-out (reads of what is
    // already queued end at once); a write after the write time-out.
    COMMTIMEOUTS t{};
    // A constant of 0 would mean no time-out, so the value is rounded up and held to at least 1
    // ms: 0.05 s gives 50, 0 s gives 1. A negative time-out leaves the 0, and reads wait for ever.
    if (timeout >= 0) t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::clamp(std::ceil(timeout * 1000.0), 1.0, 4294967294.0));
    t.WriteTotalTimeoutConstant = write_timeout > 0 ? comm_write_timeout_ms(write_timeout) : 0;
    if (!SetCommTimeouts(h, &t)) throw fail(GetLastError());

    // Whatever arrived before this program opened the port is not its business.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    // Clears a line error left over from before the open; the reported flags are not used.
    DWORD errors = 0;
    ClearCommError(h, &errors, nullptr);
    return make_serial_port(h, name, timeout, write_timeout);
}

}  // namespace velkor
