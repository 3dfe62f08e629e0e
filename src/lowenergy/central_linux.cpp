// The BlueZ central (stand-in until the BlueZ backend is in): reports Low Energy unavailable.
#include "lowenergy/central.h"

namespace velkor {

std::shared_ptr<BleCentral> start_platform_central(asio::io_context&) {
    return make_unavailable_central("no Bluetooth Low Energy support on this system");
}

bool platform_ble_available() { return false; }

}  // namespace velkor
