/*
 * Gathers what the adapter sends by reading the port in small steps until a deadline, a marker or
 * a silence ends it. Both collectors go through read_some, check for an interrupt before each read
 * and treat a PortError as the end, so bytes already gathered are still returned. to_menu uses
 * read_text to discard what its keys bring back.
 */
#include "core/replies.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"

namespace velkor {

Bytes read_some(Port& ser) {
    // Asking for one byte when none wait lets the read block up to its time-out, which keeps the
    // collecting loops from spinning.
    size_t n = ser.in_waiting();
    return ser.read(n == 0 ? 1 : n);
}

Bytes read_text(Port& ser, double seconds, const std::optional<Bytes>& until, std::exception_ptr* lost) {
    const double end = mono_now() + seconds;
    Bytes out;
    const bool marker = until && !until->empty();
    while (mono_now() < end) {
        check_interrupt();
        try {
            out += read_some(ser);
        } catch (const PortError&) {
            if (lost) *lost = std::current_exception();
            break;
        }
        // Searches everything gathered, so a marker split over two reads is still found.
        if (marker && out.find(*until) != Bytes::npos) break;
    }
    return out;
}

Bytes read_until_quiet(Port& ser, double quiet, double longest, std::exception_ptr* lost) {
    const double end = mono_now() + longest;
    // Silence counts from the start: an adapter that never answers ends the wait after `quiet`,
    // not `longest`.
    double last = mono_now();
    Bytes out;
    while (mono_now() < end && mono_now() - last < quiet) {
        check_interrupt();
        Bytes data;
        try {
            data = read_some(ser);
        } catch (const PortError&) {
            if (lost) *lost = std::current_exception();
            break;
        }
        if (!data.empty()) {
            out += data;
            last = mono_now();
        }
    }
    return out;
}

void to_menu(Port& ser) {
    ser.reset_input_buffer();
    for (char b : {'\x1d', '\x1b', '\x15'}) {
        ser.write(Bytes(1, b));
        sleep_seconds(0.45);
    }
    read_text(ser, 0.2);
}

}  // namespace velkor
