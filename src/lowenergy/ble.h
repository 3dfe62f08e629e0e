// Low Energy services for the rest of the program: adapter identity, the scan,
// error messages, and handing the Low Energy port to the core at start-up.
// (The port itself is lowenergy/ble_serial.h.)
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor {

// Hands the Low Energy opener and the availability question to the core.
// Called once by main at start-up.
void install_ble();

// The product name + " Adapter" of another product whose greeting is the first
// one in `text`; none when there is none or it is this product's.
std::optional<std::string> wrong_product(const std::string& text);

// Whether `text` holds an adapter's greeting line anywhere.
bool has_greeting(const std::string& text);

// Whether a Bluetooth error says the adapter wants a paired (encrypted) link.
bool _needs_pairing(const std::exception& e);

// One device as `ports` lists it.
struct ScanRecord {
    std::string identifier;    // what follows "ble:"
    std::string name;          // advertised name, else device name, else "(no name)"
    std::optional<int> signal;  // dBm
    bool is_adapter = false;

    bool operator==(const ScanRecord&) const = default;
};

// Scans for `seconds`: adapters (every device with `everything`), adapters
// first, strongest first. Empty at once without Low Energy support. Throws
// the Bluetooth error, or TimeoutError after `seconds` + 10.
std::vector<ScanRecord> ble_scan(double seconds = 4.0, bool everything = false);

// Windows: the adapters paired with this computer as (address, name), asked on
// the Bluetooth thread within `timeout`; elsewhere empty. Throws like ble_scan.
std::vector<std::pair<std::string, std::string>> paired_adapters(double timeout = 15.0);

// The plain-language text for a Bluetooth failure (BleSerial::_explain).
std::string explain_ble_error(const std::exception& e);

}  // namespace velkor
