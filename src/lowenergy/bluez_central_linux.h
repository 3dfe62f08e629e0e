// The Low Energy central over BlueZ (Linux).
#pragma once

#include <memory>

#include <asio/io_context.hpp>

#include "lowenergy/central.h"

namespace velkor {

// The BlueZ central on the system bus, driven by `io` (the Bluetooth thread's).
// Throws BluetoothUnavailable when the system bus cannot be reached.
std::shared_ptr<BleCentral> make_bluez_central(asio::io_context& io);

// True when the system bus answers and BlueZ's object manager is on it.
bool bluez_present();

}  // namespace velkor
