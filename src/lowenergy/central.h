// Our one interface to the computer's Low Energy central facility.
//
// Every operation is awaited on the Bluetooth thread (lowenergy/bluetooth_thread.h):
// coroutines run there, callbacks are called there, and a backend's own
// asynchronous machinery (sd-bus replies and signals on Linux) is driven by the
// same io_context. Cancelling an awaited operation (through asio's cancellation
// slot, as a time-out does) must end it at its next suspension point.
//
// Include this only where Low Energy work is done: it pulls in asio.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/bytes.h"

namespace velkor {

// ---- Errors ---------------------------------------------------------------

// An error reported by the Low Energy facility. `kind` is the name shown after
// "(Bluetooth said: " in messages (for BlueZ, the D-Bus error name such as
// "org.bluez.Error.Failed"); the text is the facility's own text.
class BluetoothError : public std::runtime_error {
public:
    explicit BluetoothError(const std::string& text, std::string kind = "BluetoothError")
        : std::runtime_error(text), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// Why Bluetooth cannot be used at all.
enum class UnavailableReason {
    none,          // not known
    unsupported,   // no Bluetooth, or no Low Energy central role
    powered_off,   // switched off
    unauthorized,  // the user denied this program the use of Bluetooth
    other,
};

// Bluetooth cannot be used; the reason decides the message the user sees.
class BluetoothUnavailable : public BluetoothError {
public:
    BluetoothUnavailable(const std::string& text, UnavailableReason reason,
                         std::string kind = "BluetoothUnavailable")
        : BluetoothError(text, std::move(kind)), reason_(reason) {}
    UnavailableReason reason() const { return reason_; }

private:
    UnavailableReason reason_;
};

// What a call went to is gone with the Bluetooth service that had it (BlueZ
// left the bus, or no longer knows the device). The port never shows it as it
// is: the link was lost, or the adapter did not show up.
class BluetoothGone : public BluetoothError {
public:
    explicit BluetoothGone(const std::string& text) : BluetoothError(text, "BluetoothGone") {}
};

// A wait on the Bluetooth thread that ran out of time. Its text is empty on
// purpose: messages then show its kind name, "TimeoutError".
class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("") {}
};

// The kind name shown to the user for any error: BluetoothError's own kind,
// "TimeoutError", or the type name without namespaces for other errors.
std::string ble_error_kind(const std::exception& e);

// ---- Records --------------------------------------------------------------

// A device as the facility reports it. `address` is the text form that the
// scan lists and "ble:" names take ("AA:BB:CC:DD:EE:FF" from BlueZ).
struct DeviceRecord {
    std::string address;
    std::optional<std::string> name;
};

// What one advertisement (or the last one seen) said.
struct Advertisement {
    std::optional<std::string> local_name;
    std::optional<int> rssi;  // dBm
};

// One entry of a discovery, in the order devices were first seen.
struct Discovered {
    DeviceRecord device;
    Advertisement adv;
};

// A characteristic of a connected device, found by UUID among all its services.
struct CharacteristicInfo {
    std::string uuid;                          // lower case, with dashes
    std::vector<std::string> properties;       // "read", "write", "notify", "indicate", ...
    std::optional<int> max_write_without_response;  // bytes, when the facility knows it
};

// A Low Energy device that the computer has paired with (Windows).
struct PairedDevice {
    std::string address;
    std::string name;
};

// ---- Client ---------------------------------------------------------------

struct NotifyOptions {
    bool force_indications = false;  // Windows: subscribe for indications, not notifications
};

// Called on the Bluetooth thread with the bytes of one notification.
using NotifyCallback = std::function<void(const Bytes& data)>;

// One connection to one device.
class BleClient {
public:
    // Every awaited call takes its arguments by value: a call cut short by a
    // time-out goes on running in the background and must not refer to the
    // caller's variables.
    virtual ~BleClient() = default;

    // Connects and discovers the services; TimeoutError after `timeout` seconds.
    virtual asio::awaitable<void> connect(double timeout) = 0;
    // Disconnects; completes when the link is down. No time limit of its own.
    virtual asio::awaitable<void> disconnect() = 0;
    // After connect: the characteristic with this UUID (lower case) among all services.
    virtual std::optional<CharacteristicInfo> characteristic(const std::string& uuid) = 0;
    // Subscribes to notifications (or indications) of the characteristic.
    virtual asio::awaitable<void> start_notify(std::string uuid, NotifyCallback on_data,
                                               NotifyOptions options = {}) = 0;
    // Writes one piece. With a response it completes only once the device acknowledged it.
    virtual asio::awaitable<void> write(std::string uuid, Bytes data,
                                        bool with_response) = 0;
    // Pairs with the device (Windows asks for it when a link must be encrypted).
    virtual asio::awaitable<void> pair() = 0;
};

// Called on the Bluetooth thread when a client's link went down, with that client,
// so that a report from a client that is no longer current changes nothing.
using DisconnectedCallback = std::function<void(const BleClient* client)>;

struct ClientOptions {
    // Windows: do not use the system's cached list of the device's services.
    // A facility that does not know the option throws std::invalid_argument.
    bool no_cached_services = false;
};

// ---- Central --------------------------------------------------------------

// Accepts a device seen in a search; called on the Bluetooth thread for every
// advertisement as it comes.
using DeviceFilter = std::function<bool(const DeviceRecord& device, const Advertisement& adv)>;

class BleCentral {
public:
    virtual ~BleCentral() = default;

    // Scans for `seconds`; one entry per device with its last advertisement,
    // in the order the devices were first seen.
    virtual asio::awaitable<std::vector<Discovered>> discover(double seconds) = 0;
    // The first device that `accept` accepts within `seconds`; none when none did.
    virtual asio::awaitable<std::optional<DeviceRecord>> find_device(DeviceFilter accept,
                                                                     double seconds) = 0;
    // The device with this address, searching for at most `seconds`; none when not seen.
    virtual asio::awaitable<std::optional<DeviceRecord>> find_by_address(std::string address,
                                                                         double seconds) = 0;
    // A new, unconnected client for the device.
    virtual std::shared_ptr<BleClient> new_client(const DeviceRecord& device,
                                                  DisconnectedCallback on_disconnect,
                                                  ClientOptions options = {}) = 0;

    // Windows: the Low Energy devices paired with this computer. Elsewhere empty.
    virtual asio::awaitable<std::vector<PairedDevice>> paired_devices();
    // Windows: a device record for a bare address, reached without a search.
    virtual DeviceRecord device_for_address(const std::string& address);
};

// ---- Choosing a backend ---------------------------------------------------

// Makes the central for this computer, given the Bluetooth thread's io_context.
// Called once, on the Bluetooth thread, at the first Low Energy work.
using CentralFactory = std::function<std::shared_ptr<BleCentral>(asio::io_context& io)>;

// The platform's own central (central_linux.cpp: BlueZ; elsewhere one that
// reports Bluetooth unavailable).
std::shared_ptr<BleCentral> start_platform_central(asio::io_context& io);

// True when this computer's Low Energy facility can be used: on Linux, when
// the system bus answers and BlueZ is on it. Asked once; may block briefly.
bool platform_ble_available();

// The central that Low Energy work uses; made at first use by the installed
// factory (start_platform_central unless a test installed another). Call on
// the Bluetooth thread.
std::shared_ptr<BleCentral> ble_central(asio::io_context& io);

// A central whose every search fails with BluetoothUnavailable(`text`, unsupported):
// the platform central where this build has no backend.
std::shared_ptr<BleCentral> make_unavailable_central(std::string text);

// Tests: use this factory instead of the platform's (and forget a central
// already made). An empty factory restores the platform's.
void set_central_factory(CentralFactory factory);

}  // namespace velkor
