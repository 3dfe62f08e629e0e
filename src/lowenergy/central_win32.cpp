// The platform's Low Energy central. This build has no backend here yet.
#include "lowenergy/central.h"

namespace velkor {

std::shared_ptr<BleCentral> start_platform_central(asio::io_context&) {
    return make_unavailable_central("no Bluetooth Low Energy support on this system");
}

bool platform_ble_available() { return false; }

}  // namespace velkor
