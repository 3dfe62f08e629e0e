// An open connection to the adapter: a serial port or a Low Energy link.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/bytes.h"

namespace velkor {

// Every operation may be called while another thread is inside another one
// (the console's worker and a forced close). Once close() has run, the
// operations that talk to the link throw PortError("closed") instead of
// touching freed resources. A lost link makes in_waiting, read, write and
// flush throw PortError (a serial port may throw std::system_error instead).
class Port {
public:
    virtual ~Port() = default;

    // Bytes received and not yet read.
    virtual size_t in_waiting() = 0;
    // At most `size` bytes; waits up to the read time-out (0.05 s) for the
    // first one and returns nothing when none came.
    virtual Bytes read(size_t size = 1) = 0;
    // Takes all of `data` or throws PortTimeoutError after write_timeout()
    // seconds (0: no limit). Returns the count written.
    virtual size_t write(const Bytes& data) = 0;
    // Returns once what was written has gone out (bounded by write_timeout()).
    virtual void flush() = 0;
    // Bytes written and not yet gone out.
    virtual size_t out_waiting() = 0;
    virtual void reset_input_buffer() = 0;
    // Safe to call from any thread at any time, and more than once.
    virtual void close() = 0;

    virtual double write_timeout() const = 0;
    // The port's ordinary setting; change it through set_write_timeout()
    // (port_control.h), which knows the Windows way.
    virtual void set_write_timeout_plain(double seconds) = 0;
    // Raising or lowering DTR; a port without the line ignores it.
    virtual void set_dtr(bool on) = 0;

    // Wake a read or write that another thread is blocked in. Only serial
    // ports have them (has_cancel()).
    virtual bool has_cancel() const { return false; }
    virtual void cancel_read() {}
    virtual void cancel_write() {}

    // The Low Energy port answers true and carries an identifier.
    virtual bool is_ble() const { return false; }
    virtual std::string identifier() const { return ""; }

    // The system handle of a Windows serial port (HANDLE), else null.
    virtual void* os_handle() { return nullptr; }
};

using PortPtr = std::shared_ptr<Port>;

}  // namespace velkor
