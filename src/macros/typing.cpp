#include "macros/macros.h"

#include <string>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"
#include "core/replies.h"
#include "core/user_files.h"

namespace velkor {

namespace {

// End as a VT terminal sends it: it closes what the adapter types.
constexpr std::string_view TYPING_END = "\x1b[4~";

// How long the adapter must stay quiet before the typing counts as done.
constexpr double TYPING_QUIET_SECONDS = 11.0;

}  // namespace

void check_type_size(const Port* ser, const Bytes& text) {
    if (ser && ser->is_ble() && text.size() > BLE_TYPE_LIMIT) {
        throw UserError("That file is " + std::to_string(text.size() / 1024) +
                        " KB: over Bluetooth Low Energy files of up to " +
                        std::to_string(BLE_TYPE_LIMIT / 1024) +
                        " KB\ncan be typed.  Use the USB cable for bigger ones.");
    }
}

void type_file(Port& ser, const std::string& path, bool wait_until_typed) {
    const Bytes text = read_file_for_user(path, TEXT_FILE);
    check_type_size(&ser, text);
    to_menu(ser);
    ser.write(Bytes(TYPING_START));
    sleep_seconds(TYPING_START_PAUSE);
    if (!text.empty()) ser.write(text);
    ser.flush();
    if (!wait_until_typed) return;

    // Each piece is decoded by itself: the echo is shown as it comes, and a
    // character cut between two reads shows as replacement characters.
    double last = mono_now();
    while (mono_now() - last < TYPING_QUIET_SECONDS) {
        check_interrupt();
        Bytes data = read_some(ser);
        if (data.empty()) continue;
        last = mono_now();
        relay_adapter_output(decode_utf8(data));
    }

    ser.write(Bytes(TYPING_END));
    const Bytes reply = read_text(ser, 1.0);
    if (!reply.empty()) relay_adapter_output(decode_utf8(reply));
}

}  // namespace velkor
