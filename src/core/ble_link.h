// What the core knows of Low Energy links: their names, whether the computer
// can make them, and the opener that the Low Energy layer hands in at start-up
// (the core does not depend on that layer).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/port.h"

namespace velkor {

// A Low Energy port as the rest of the program sees it.
class BleLinkPort : public Port {
public:
    bool is_ble() const override { return true; }
    // "notifications", or "indications" when they were forced (Windows).
    virtual std::string mode() const = 0;
    // Bytes and notifications received since the port was made.
    virtual long long rx_bytes() const = 0;
    virtual long long rx_notes() const = 0;
};

// "ble" or "ble:..." in any letter case; nothing trimmed.
bool is_ble(const std::string& name);

// "ble:" + the identifier of the adapter that answered for a Low Energy name,
// otherwise the name unchanged.
std::string remembered_name(const std::string& port, const Port& ser);

// What the Low Energy layer provides.
struct BleSupport {
    // Whether this computer can make Low Energy links; asked once, at first need.
    std::function<bool()> available;
    // Connects a Low Energy port for a "ble" name (the port opener's step).
    std::function<std::shared_ptr<BleLinkPort>(const std::string& name, bool quiet)> open;
};

// Called once at start-up by the program (main), before anything asks.
void install_ble_support(BleSupport support);

// Whether Low Energy links can be made (false without installed support).
// The answer is taken once and kept for the run.
bool ble_available();

// Tests: force the answer of ble_available (none: ask the support again).
void set_ble_available_for_tests(std::optional<bool> value);

// Connects a Low Energy port; UserError with ble_missing_text() when there is
// no support.
std::shared_ptr<BleLinkPort> open_ble_port(const std::string& name, bool quiet);

// The user error's text when Low Energy links cannot be made on this computer:
// what to install or start.
std::string ble_missing_text();

}  // namespace velkor
