#include "core/serial_port.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/platform.h"
#include "core/win32_support.h"

namespace velkor {

namespace {

PortError port_error(DWORD code) { return PortError(system_error_text(static_cast<int>(code))); }

DWORD to_ms(double seconds) {
    if (!(seconds > 0)) return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms >= static_cast<double>(MAXDWORD - 1) ? MAXDWORD - 1 : static_cast<DWORD>(ms);
}

// A serial device opened for overlapped I/O: every read and write waits on
// its own terms, so another thread can wake it (cancel_read, cancel_write,
// close) and Ctrl+C can end a wait on the main thread.
class Win32Serial final : public Port, public RecordsWriteTimeout {
public:
    Win32Serial(HANDLE h, double timeout, double write_timeout)
        : h_(h), timeout_(timeout), write_timeout_(write_timeout) {
        for (HANDLE* ev : {&read_done_, &write_done_, &cancel_read_, &cancel_write_, &closing_})
            *ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    ~Win32Serial() override {
        close();
        for (HANDLE ev : {read_done_, write_done_, cancel_read_, cancel_write_, closing_})
            if (ev) CloseHandle(ev);
    }

    size_t in_waiting() override {
        Use use(*this);
        return queues().cbInQue;
    }

    Bytes read(size_t size) override {
        Use use(*this);
        std::lock_guard<std::mutex> lock(read_mutex_);
        if (size == 0) return {};
        ResetEvent(cancel_read_);
        // What has arrived comes at once; otherwise wait up to the read
        // time-out for one byte, then take whatever followed it.
        size_t avail = queues().cbInQue;
        if (avail > 0) return read_some(std::min(size, avail));
        Bytes out = read_some(1);
        if (out.empty() || size == 1) return out;
        avail = queues().cbInQue;
        if (avail > 0) out += read_some(std::min(size - 1, avail));
        return out;
    }

    size_t write(const Bytes& data) override {
        Use use(*this);
        std::lock_guard<std::mutex> lock(write_mutex_);
        ResetEvent(cancel_write_);
        if (data.empty()) return 0;
        const double limit = write_timeout_.load();
        // The system's write time-out (set through the COMMTIMEOUTS) decides;
        // this wait only stops a driver that ignores it.
        const double backstop = limit > 0 ? limit + 1.0 : 0;
        size_t done = 0;
        while (done < data.size()) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
            Transfer t = transfer(true, const_cast<char*>(data.data()) + done, chunk, backstop);
            done += t.count;
            if (t.why == Why::Cancelled) return done;
            if (t.why == Why::Closing) throw PortError("closed");
            if (t.why == Why::Interrupted) check_interrupt();
            if (t.count < chunk) throw PortTimeoutError("Write timeout");
        }
        return done;
    }

    void flush() override {
        Use use(*this);
        const double limit = write_timeout_.load();
        const double end = mono_now() + limit;
        while (queues().cbOutQue > 0) {
            if (limit > 0 && mono_now() >= end) throw PortTimeoutError("Write timeout");
            Why why = wait_or_wake(0.005, closing_);
            if (why == Why::Closing) throw PortError("closed");
            if (why == Why::Interrupted) check_interrupt();
        }
    }

    size_t out_waiting() override {
        Use use(*this);
        return queues().cbOutQue;
    }

    void reset_input_buffer() override {
        Use use(*this);
        if (!PurgeComm(h_, PURGE_RXCLEAR | PURGE_RXABORT)) throw port_error(GetLastError());
    }

    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (closing_) SetEvent(closing_);
        if (users_ == 0) {
            CloseHandle(h_);
            h_closed_ = true;
        } else {
            // The last call to leave closes the handle; wake the ones inside.
            CancelIoEx(h_, nullptr);
        }
    }

    double write_timeout() const override { return write_timeout_.load(); }

    void set_write_timeout_plain(double seconds) override {
        write_timeout_.store(seconds);
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        COMMTIMEOUTS t{};
        if (!GetCommTimeouts(h_, &t)) throw port_error(GetLastError());
        t.WriteTotalTimeoutConstant = seconds > 0 ? comm_write_timeout_ms(seconds) : 0;
        t.WriteTotalTimeoutMultiplier = 0;
        if (!SetCommTimeouts(h_, &t)) throw port_error(GetLastError());
    }

    // Its COMMTIMEOUTS were written directly: only remember the value.
    void record_write_timeout(double seconds) override { write_timeout_.store(seconds); }

    void set_dtr(bool on) override {
        Use use(*this);
        if (!EscapeCommFunction(h_, on ? SETDTR : CLRDTR)) throw port_error(GetLastError());
    }

    bool has_cancel() const override { return true; }
    void cancel_read() override { SetEvent(cancel_read_); }
    void cancel_write() override { SetEvent(cancel_write_); }

    void* os_handle() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_ ? nullptr : h_;
    }

private:
    // Held by every call that touches the handle, so close() never pulls it
    // away from under one.
    class Use {
    public:
        explicit Use(Win32Serial& port) : port_(port) {
            std::lock_guard<std::mutex> lock(port_.mutex_);
            if (port_.closed_) throw PortError("closed");
            ++port_.users_;
        }
        ~Use() {
            std::lock_guard<std::mutex> lock(port_.mutex_);
            if (--port_.users_ == 0 && port_.closed_ && !port_.h_closed_) {
                CloseHandle(port_.h_);
                port_.h_closed_ = true;
            }
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Win32Serial& port_;
    };

    enum class Why { Done, TimedOut, Cancelled, Closing, Interrupted };
    struct Transfer {
        DWORD count = 0;
        Why why = Why::Done;
    };

    COMSTAT queues() {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(h_, &errors, &stat)) throw port_error(GetLastError());
        return stat;
    }

    // Waits `seconds` (0: no limit) for `done`, and wakes early on a cancel,
    // the port closing or, on the main thread, Ctrl+C.
    Why wait_or_wake(double seconds, HANDLE done, HANDLE cancel = nullptr) {
        HANDLE waits[4];
        DWORD n = 0;
        waits[n++] = done;
        const DWORD cancel_at = cancel ? n : MAXDWORD;
        if (cancel) waits[n++] = cancel;
        const DWORD closing_at = done == closing_ ? 0 : n;
        if (done != closing_) waits[n++] = closing_;
        const DWORD interrupt_at = on_main_thread() ? n : MAXDWORD;
        if (on_main_thread()) waits[n++] = static_cast<HANDLE>(interrupt_event());
        DWORD r = WaitForMultipleObjects(n, waits, FALSE, seconds > 0 ? to_ms(seconds) : INFINITE);
        if (r == WAIT_TIMEOUT) return Why::TimedOut;
        if (r == WAIT_FAILED) throw port_error(GetLastError());
        DWORD i = r - WAIT_OBJECT_0;
        if (i == closing_at) return Why::Closing;
        if (i == cancel_at) return Why::Cancelled;
        if (i == interrupt_at) return Why::Interrupted;
        return Why::Done;
    }

    Transfer transfer(bool writing, char* buf, DWORD size, double seconds) {
        HANDLE done = writing ? write_done_ : read_done_;
        OVERLAPPED ov{};
        ov.hEvent = done;
        ResetEvent(done);
        BOOL ok = writing ? WriteFile(h_, buf, size, nullptr, &ov) : ReadFile(h_, buf, size, nullptr, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING) throw port_error(GetLastError());
        Transfer t;
        if (!ok) {
            t.why = wait_or_wake(seconds, done, writing ? cancel_write_ : cancel_read_);
            if (t.why != Why::Done) CancelIoEx(h_, &ov);
        }
        if (!GetOverlappedResult(h_, &ov, &t.count, TRUE)) {
            DWORD err = GetLastError();
            // Cancelled by us, or ended by the system's own time-out.
            if (err != ERROR_OPERATION_ABORTED && err != ERROR_TIMEOUT && err != ERROR_SEM_TIMEOUT)
                throw port_error(err);
        }
        return t;
    }

    Bytes read_some(size_t size) {
        Bytes buf(size, '\0');
        Transfer t = transfer(false, buf.data(), static_cast<DWORD>(size), timeout_);
        buf.resize(t.count);
        if (buf.empty()) {
            if (t.why == Why::Closing) throw PortError("closed");
            if (t.why == Why::Interrupted) check_interrupt();
        }
        return buf;
    }

    HANDLE h_;
    const double timeout_;
    std::atomic<double> write_timeout_;
    HANDLE read_done_ = nullptr, write_done_ = nullptr;
    HANDLE cancel_read_ = nullptr, cancel_write_ = nullptr;
    HANDLE closing_ = nullptr;
    std::mutex mutex_;  // closed_, users_, h_closed_
    bool closed_ = false;
    bool h_closed_ = false;
    int users_ = 0;
    std::mutex read_mutex_, write_mutex_;
};

}  // namespace

std::wstring serial_device_path(const std::string& name) {
    std::wstring w = widen(name);
    if (w.rfind(L"\\\\", 0) == 0) return w;
    return L"\\\\.\\" + w;
}

PortPtr open_serial_device(const std::string& name, double timeout, double write_timeout) {
    HANDLE h = CreateFileW(serial_device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw port_error(GetLastError());
    auto fail = [h](DWORD err) {
        CloseHandle(h);
        return port_error(err);
    };

    SetupComm(h, 4096, 4096);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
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

    // Reads wait for their first byte up to the read time-out and are then
    // topped up from what is queued; writes end after the write time-out.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = std::max<DWORD>(1, to_ms(timeout));
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = write_timeout > 0 ? comm_write_timeout_ms(write_timeout) : 0;
    if (!SetCommTimeouts(h, &t)) throw fail(GetLastError());

    PurgeComm(h, PURGE_TXCLEAR | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_RXABORT);
    DWORD errors = 0;
    ClearCommError(h, &errors, nullptr);
    return std::make_shared<Win32Serial>(h, timeout, write_timeout);
}

PortPtr open_serial(const std::string& name, double timeout, double write_timeout) {
    const std::string low = ascii_lower(name);
    if (low.rfind("socket://", 0) == 0)
        throw PortError("socket:// connections are not available in the Windows version");
    if (low.find("://") != std::string::npos) throw std::invalid_argument("unknown URL form: " + name);
    return open_serial_device(name, timeout, write_timeout);
}

}  // namespace velkor
