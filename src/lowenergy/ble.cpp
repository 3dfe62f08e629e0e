#include "lowenergy/ble.h"

#include "core/bytes.h"
#include "core/errors.h"

namespace velkor {

// This build carries no Low Energy central library.
const bool BLE_AVAILABLE = false;

const char* const BLE_MISSING =
    "Bluetooth Low Energy support is missing in this copy of the program, so \"ble\"\n"
    "connections can't be used.  Use the USB cable or a Bluetooth serial port instead.";

bool is_ble(const std::string& name) {
    std::string low = ascii_lower(name);
    return low == "ble" || low.rfind("ble:", 0) == 0;
}

std::string remembered_name(const std::string& port, const Port& ser) {
    if (is_ble(port)) {
        std::string id = ser.identifier();
        if (!id.empty()) return "ble:" + id;
    }
    return port;
}

BleSerial::BleSerial(const std::string& name, double timeout, double write_timeout, bool)
    : name_(name), timeout_(timeout), write_timeout_(write_timeout) {
    if (!BLE_AVAILABLE) throw UserError(BLE_MISSING);
}

// Without Low Energy support no BleSerial is ever made; these only complete the type.
size_t BleSerial::in_waiting() { throw PortError("closed"); }
Bytes BleSerial::read(size_t) { throw PortError("closed"); }
size_t BleSerial::write(const Bytes&) { throw PortError("closed"); }
void BleSerial::flush() { throw PortError("closed"); }
size_t BleSerial::out_waiting() { return 0; }
void BleSerial::reset_input_buffer() {}
void BleSerial::close() {}

}  // namespace velkor
