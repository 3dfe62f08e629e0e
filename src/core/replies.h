// Waiting for the adapter's replies.
#pragma once

#include <exception>
#include <optional>

#include "core/bytes.h"
#include "core/port.h"

namespace velkor {

// One read of what is waiting, or of one byte within the read time-out.
// Port errors pass through.
Bytes read_some(Port& ser);

// Collects for `seconds`, or until `until` (non-empty) occurs in what came.
// Ends quietly at a PortError and returns what came. A caller that must tell
// a lost link from an adapter that did not say what it waited for passes
// `lost`: it is given the PortError that ended the collecting (and is left
// as it was otherwise), for the caller to raise once it has looked at what
// came.
Bytes read_text(Port& ser, double seconds, const std::optional<Bytes>& until = std::nullopt,
                std::exception_ptr* lost = nullptr);

// Collects until `quiet` seconds passed without a byte, at most `longest`.
// Ends at a PortError as read_text does.
Bytes read_until_quiet(Port& ser, double quiet = 0.6, double longest = 6.0, std::exception_ptr* lost = nullptr);

// Brings the adapter back to its command prompt (Ctrl+], Esc, Ctrl+U).
void to_menu(Port& ser);

}  // namespace velkor
