#include "macros/macros.h"

#include <string>

#include "core/errors.h"

namespace velkor {

void check_type_size(const Port* ser, const Bytes& text) {
    if (ser && ser->is_ble() && text.size() > BLE_TYPE_LIMIT) {
        throw UserError("That file is " + std::to_string(text.size() / 1024) +
                        " KB: over Bluetooth Low Energy files of up to " +
                        std::to_string(BLE_TYPE_LIMIT / 1024) +
                        " KB\ncan be typed.  Use the USB cable for bigger ones.");
    }
}

}  // namespace velkor
