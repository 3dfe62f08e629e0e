#include "core/overlapped_port_win32.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/platform.h"
#include "core/port_control_platform.h"
#include "core/win32_support.h"

namespace velkor {

namespace {

PortError port_error(const std::string& what, DWORD code) {
    return PortError(what + ": " + system_error_text(static_cast<int>(code)));
}

// Milliseconds for a wait; 0 seconds or less: no limit.
DWORD wait_ms(double seconds) {
    if (!(seconds > 0)) return INFINITE;
    double ms = std::ceil(seconds * 1000.0);
    return ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

enum class Kind { Serial, Socket };

// Each read and write waits on its own completion event together with three
// more: its cancel event, the port closing and, on the main thread, Ctrl+C;
// so another thread can wake it (cancel_read, cancel_write, close) and the
// interrupt ends it.
//
// Reads take what is queued at once; when nothing is, they wait up to the
// read time-out for one byte and then add what followed it. A serial port's
// writes are timed by the system's COMMTIMEOUTS (the driver ends the write),
// with a wait of our own a second longer in case a driver does not; a
// socket's by our own wait.
//
// close() may run while other threads are inside calls: it wakes them, and
// the handle is closed by whoever leaves last, so no call ever touches a
// handle value that the system may have given out again.
class OverlappedPort final : public Port, public SetsCommWriteTimeout {
public:
    OverlappedPort(Kind kind, HANDLE h, std::string name, double timeout, double write_timeout)
        : kind_(kind), h_(h), name_(std::move(name)), timeout_(timeout), write_timeout_(write_timeout) {
        for (HANDLE* ev : events()) {
            *ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!*ev) {
                DWORD err = GetLastError();
                release_events();
                release_handle_locked();
                throw port_error("could not open port " + name_, err);
            }
        }
    }

    ~OverlappedPort() override {
        close();
        release_events();
    }

    size_t in_waiting() override {
        Use use(*this);
        return queued_in();
    }

    Bytes read(size_t size) override {
        Use use(*this);
        std::lock_guard<std::mutex> lock(read_mutex_);
        ResetEvent(cancel_read_);
        if (size == 0) return {};
        size_t avail = queued_in();
        if (avail > 0) return read_some(std::min(size, avail));
        Bytes out = read_some(1);
        if (out.empty() || size == 1) return out;
        avail = queued_in();
        if (avail > 0) out += read_some(std::min(size - 1, avail));
        return out;
    }

    size_t write(const Bytes& data) override {
        Use use(*this);
        std::lock_guard<std::mutex> lock(write_mutex_);
        ResetEvent(cancel_write_);
        const double limit = write_timeout_.load();
        const double deadline = mono_now() + limit;
        size_t done = 0;
        while (done < data.size()) {
            // A peer that takes a trickle must not stretch the limit either.
            double wait = 0;  // no limit
            if (limit > 0) {
                wait = deadline - mono_now() + (kind_ == Kind::Serial ? 1.0 : 0.0);
                if (wait <= 0) throw PortTimeoutError("Write timeout");
            }
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
            Transfer t = transfer(true, const_cast<char*>(data.data()) + done, chunk, wait);
            done += t.count;
            switch (t.why) {
            case Why::Cancelled: return done;
            case Why::Closing: throw PortError("closed");
            case Why::Interrupted: check_interrupt(); break;
            default: break;
            }
            if (t.count < chunk) throw PortTimeoutError("Write timeout");
        }
        return done;
    }

    void flush() override {
        Use use(*this);
        const double limit = write_timeout_.load();
        const double end = mono_now() + limit;
        // The system does not say when its queue empties: look again shortly,
        // awake to close and Ctrl+C meanwhile.
        while (queued_out() > 0) {
            if (limit > 0 && mono_now() >= end) throw PortTimeoutError("Write timeout");
            switch (wait_or_wake(0.005, closing_)) {
            case Why::Closing: throw PortError("closed");
            case Why::Interrupted: check_interrupt(); break;
            default: break;
            }
        }
    }

    size_t out_waiting() override {
        Use use(*this);
        return queued_out();
    }

    void reset_input_buffer() override {
        Use use(*this);
        if (kind_ == Kind::Serial) {
            if (!PurgeComm(h_, PURGE_RXCLEAR)) throw port_error("reading failed", GetLastError());
            return;
        }
        std::lock_guard<std::mutex> lock(read_mutex_);
        while (size_t n = queued_in()) read_some(std::min<size_t>(n, 4096));
    }

    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (closing_) SetEvent(closing_);
        if (users_ == 0) {
            release_handle_locked();
        } else {
            CancelIoEx(h_, nullptr);
        }
    }

    double write_timeout() const override { return write_timeout_.load(); }

    // The ordinary setting. On a serial port only the write fields of the
    // COMMTIMEOUTS change: nothing else of the port is set up again.
    void set_write_timeout_plain(double seconds) override {
        write_timeout_.store(seconds);
        if (kind_ != Kind::Serial) return;
        Use use(*this);
        if (!write_comm_write_timeout(h_, seconds > 0 ? comm_write_timeout_ms(seconds) : 0))
            throw port_error("setting the write time-out failed", GetLastError());
    }

    bool set_comm_write_timeout(double seconds) override {
        write_timeout_.store(seconds);
        if (kind_ != Kind::Serial) return false;
        Use use(*this);
        return write_comm_write_timeout(h_, comm_write_timeout_ms(seconds));
    }

    void set_dtr(bool on) override {
        Use use(*this);
        if (kind_ != Kind::Serial) return;  // no such line
        if (!EscapeCommFunction(h_, on ? SETDTR : CLRDTR)) throw port_error("setting DTR failed", GetLastError());
    }

    bool has_cancel() const override { return true; }
    void cancel_read() override { SetEvent(cancel_read_); }
    void cancel_write() override { SetEvent(cancel_write_); }

    // Only a serial handle has COMMTIMEOUTS. A close on another thread may
    // take it away at any moment: the port's own calls, the write time-out's
    // included, hold it while they use it; this is for looking on from outside.
    void* os_handle() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_ || kind_ != Kind::Serial ? nullptr : h_;
    }

private:
    class Use {
    public:
        explicit Use(OverlappedPort& port) : port_(port) {
            std::lock_guard<std::mutex> lock(port_.mutex_);
            if (port_.closed_) throw PortError("closed");
            ++port_.users_;
        }
        ~Use() {
            std::lock_guard<std::mutex> lock(port_.mutex_);
            if (--port_.users_ == 0 && port_.closed_) port_.release_handle_locked();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        OverlappedPort& port_;
    };

    enum class Why { Done, TimedOut, Cancelled, Closing, Interrupted };
    struct Transfer {
        DWORD count = 0;
        Why why = Why::Done;
    };

    std::array<HANDLE*, 5> events() { return {&read_done_, &write_done_, &cancel_read_, &cancel_write_, &closing_}; }

    void release_events() {
        for (HANDLE* ev : events()) {
            if (*ev) CloseHandle(*ev);
            *ev = nullptr;
        }
    }

    void release_handle_locked() {
        if (h_ == INVALID_HANDLE_VALUE) return;
        if (kind_ == Kind::Socket)
            closesocket(reinterpret_cast<SOCKET>(h_));
        else
            CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

    size_t queued_in() {
        if (kind_ == Kind::Socket) {
            u_long n = 0;
            if (ioctlsocket(reinterpret_cast<SOCKET>(h_), FIONREAD, &n) != 0)
                throw port_error("reading failed", WSAGetLastError());
            return n;
        }
        return comm_status("reading failed").cbInQue;
    }

    // A socket's send queue is the system's; what it holds is on its way.
    size_t queued_out() { return kind_ == Kind::Socket ? 0 : comm_status("writing failed").cbOutQue; }

    COMSTAT comm_status(const char* what) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(h_, &errors, &stat)) throw port_error(what, GetLastError());
        return stat;
    }

    // Waits up to `seconds` (0: no limit) for `done`; wakes early for the
    // cancel event, the port closing and (main thread) Ctrl+C.
    Why wait_or_wake(double seconds, HANDLE done, HANDLE cancel = nullptr) {
        HANDLE waits[4];
        Why what[4];
        DWORD n = 0;
        waits[n] = done, what[n++] = done == closing_ ? Why::Closing : Why::Done;
        if (cancel) waits[n] = cancel, what[n++] = Why::Cancelled;
        if (done != closing_) waits[n] = closing_, what[n++] = Why::Closing;
        if (on_main_thread()) waits[n] = static_cast<HANDLE>(interrupt_event()), what[n++] = Why::Interrupted;
        DWORD r = WaitForMultipleObjects(n, waits, FALSE, wait_ms(seconds));
        if (r == WAIT_TIMEOUT) return Why::TimedOut;
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) return what[r - WAIT_OBJECT_0];
        throw port_error("waiting on the port failed", GetLastError());
    }

    // Starts the transfer; true when it finished at once or is under way,
    // false with `err` set when it failed.
    bool start(bool writing, char* buf, DWORD size, OVERLAPPED& ov, DWORD& err) {
        if (kind_ == Kind::Socket) {
            WSABUF b{size, buf};
            DWORD flags = 0;
            SOCKET s = reinterpret_cast<SOCKET>(h_);
            int r = writing ? WSASend(s, &b, 1, nullptr, 0, &ov, nullptr)
                            : WSARecv(s, &b, 1, nullptr, &flags, &ov, nullptr);
            err = r == 0 ? 0 : WSAGetLastError();
            return r == 0 || err == WSA_IO_PENDING;
        }
        BOOL ok = writing ? WriteFile(h_, buf, size, nullptr, &ov) : ReadFile(h_, buf, size, nullptr, &ov);
        err = ok ? 0 : GetLastError();
        return ok || err == ERROR_IO_PENDING;
    }

    // Waits for the transfer to be over, cancelled or not: the buffer and the
    // OVERLAPPED must outlive it. False with `err` set when it failed.
    bool finish(OVERLAPPED& ov, DWORD& count, DWORD& err) {
        if (kind_ == Kind::Socket) {
            DWORD flags = 0;
            if (WSAGetOverlappedResult(reinterpret_cast<SOCKET>(h_), &ov, &count, TRUE, &flags)) return true;
            err = WSAGetLastError();
            return false;
        }
        if (GetOverlappedResult(h_, &ov, &count, TRUE)) return true;
        err = GetLastError();
        return false;
    }

    Transfer transfer(bool writing, char* buf, DWORD size, double seconds) {
        HANDLE done = writing ? write_done_ : read_done_;
        const char* what = writing ? "writing failed" : "reading failed";
        OVERLAPPED ov{};
        ov.hEvent = done;
        ResetEvent(done);
        DWORD err = 0;
        if (!start(writing, buf, size, ov, err)) throw port_error(what, err);
        Transfer t;
        if (err != 0) {  // under way
            t.why = wait_or_wake(seconds, done, writing ? cancel_write_ : cancel_read_);
            if (t.why != Why::Done) CancelIoEx(h_, &ov);
        }
        if (!finish(ov, t.count, err)) {
            // Cancelled here, or ended by the system's own time-out.
            if (err != ERROR_OPERATION_ABORTED && err != WSA_OPERATION_ABORTED && err != ERROR_TIMEOUT &&
                err != ERROR_SEM_TIMEOUT)
                throw port_error(what, err);
            if (t.why == Why::Done) t.why = Why::TimedOut;
        }
        // close() cancels what is under way: that is the port closing, however
        // the transfer itself ended.
        if (WaitForSingleObject(closing_, 0) == WAIT_OBJECT_0) t.why = Why::Closing;
        return t;
    }

    Bytes read_some(size_t size) {
        Bytes buf(size, '\0');
        Transfer t = transfer(false, buf.data(), static_cast<DWORD>(size), timeout_ < 0 ? 0.0 : timeout_);
        buf.resize(t.count);
        if (buf.empty()) {
            if (t.why == Why::Closing) throw PortError("closed");
            if (t.why == Why::Interrupted) check_interrupt();
            // A socket read that ends with nothing, by itself, means the other side has gone.
            if (t.why == Why::Done && kind_ == Kind::Socket)
                throw PortError("the connection was closed by the other side");
        }
        return buf;
    }

    const Kind kind_;
    HANDLE h_;
    const std::string name_;
    const double timeout_;
    std::atomic<double> write_timeout_;
    HANDLE read_done_ = nullptr, write_done_ = nullptr;
    HANDLE cancel_read_ = nullptr, cancel_write_ = nullptr;
    HANDLE closing_ = nullptr;
    std::mutex mutex_;  // closed_, users_ and the handle's release
    bool closed_ = false;
    int users_ = 0;
    std::mutex read_mutex_, write_mutex_;
};

}  // namespace

PortPtr make_serial_port(void* handle, std::string name, double timeout, double write_timeout) {
    return std::make_shared<OverlappedPort>(Kind::Serial, static_cast<HANDLE>(handle), std::move(name), timeout,
                                            write_timeout);
}

PortPtr make_socket_port(std::uintptr_t socket, std::string url, double timeout, double write_timeout) {
    return std::make_shared<OverlappedPort>(Kind::Socket, reinterpret_cast<HANDLE>(socket), std::move(url),
                                            timeout, write_timeout);
}

}  // namespace velkor
