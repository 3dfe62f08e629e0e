// The platform's Low Energy central on Linux: BlueZ over the system bus.
#include "lowenergy/bluez_central_linux.h"
#include "lowenergy/central.h"

namespace velkor {

std::shared_ptr<BleCentral> start_platform_central(asio::io_context& io) {
    try {
        return make_bluez_central(io);
    } catch (const BluetoothUnavailable& e) {
        return make_unavailable_central(e.what());
    }
}

bool platform_ble_available() { return bluez_present(); }

}  // namespace velkor
