/*
 * Hands out one shared Low Energy central and holds what is common to all platforms. ble_central
 * makes the central at first use, from the installed factory or else start_platform_central, and
 * keeps it; set_central_factory swaps the factory and drops the kept central, so the next
 * ble_central call builds anew. Both work under one mutex. UnavailableCentral serves where
 * Bluetooth cannot be used: its searches and new_client throw with the text it was given.
 */
#include "lowenergy/central.h"

#include <mutex>

#include "core/errors.h"

namespace velkor {

std::string ble_error_kind(const std::exception& e) {
    if (auto* b = dynamic_cast<const BluetoothError*>(&e)) return b->kind();
    if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
    return error_kind_name(e);
}

asio::awaitable<std::vector<PairedDevice>> BleCentral::paired_devices() {
    co_return std::vector<PairedDevice>{};
}

DeviceRecord BleCentral::device_for_address(const std::string& address) {
    return DeviceRecord{address, std::nullopt};
}

namespace {

class UnavailableCentral : public BleCentral {
public:
    explicit UnavailableCentral(std::string text) : text_(std::move(text)) {}

    asio::awaitable<std::vector<Discovered>> discover(double) override {
        throw BluetoothUnavailable(text_, UnavailableReason::unsupported);
        // Never reached, but the co_return makes this a coroutine: the throw then happens when the
        // result is awaited, not at the call.
        co_return std::vector<Discovered>{};
    }
    asio::awaitable<std::optional<DeviceRecord>> find_device(DeviceFilter, double) override {
        throw BluetoothUnavailable(text_, UnavailableReason::unsupported);
        co_return std::nullopt;
    }
    asio::awaitable<std::optional<DeviceRecord>> find_by_address(std::string,
                                                                 double) override {
        throw BluetoothUnavailable(text_, UnavailableReason::unsupported);
        co_return std::nullopt;
    }
    std::shared_ptr<BleClient> new_client(const DeviceRecord&, DisconnectedCallback,
                                          ClientOptions) override {
        throw BluetoothUnavailable(text_, UnavailableReason::unsupported);
    }

private:
    std::string text_;
};

std::mutex central_mutex;
CentralFactory central_factory;        // guarded by central_mutex
std::shared_ptr<BleCentral> central;   // guarded by central_mutex

}  // namespace

std::shared_ptr<BleCentral> make_unavailable_central(std::string text) {
    return std::make_shared<UnavailableCentral>(std::move(text));
}

std::shared_ptr<BleCentral> ble_central(asio::io_context& io) {
    std::lock_guard<std::mutex> lock(central_mutex);
    // Runs under the lock, so a factory must not call ble_central or set_central_factory. If it
    // throws, central stays empty and the next call tries again; once a central is made, `io` is
    // no longer looked at.
    if (!central) central = central_factory ? central_factory(io) : start_platform_central(io);
    return central;
}

void set_central_factory(CentralFactory factory) {
    std::lock_guard<std::mutex> lock(central_mutex);
    central_factory = std::move(factory);
    central.reset();
}

}  // namespace velkor
