// BlueZ's D-Bus connection, driven by the Bluetooth thread's io_context: the
// connection's descriptor is watched with asio and what is pending is processed
// there, so every reply and signal (and with them the port's callbacks) runs on
// the Bluetooth thread. No event-loop thread of sd-bus's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <sdbus-c++/sdbus-c++.h>

namespace velkor::bluez {

inline constexpr const char* SERVICE = "org.bluez";
inline constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
inline constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
inline constexpr const char* CHAR_IFACE = "org.bluez.GattCharacteristic1";
inline constexpr const char* PROPS_IFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* BUS_IFACE = "org.freedesktop.DBus";

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// A BlueZ error (or the bus's) as the Low Energy layer reports it: the D-Bus
// error name is the kind, its message the text; "not ready" and "powered off"
// become Bluetooth being unavailable, turned off.
[[noreturn]] void throw_bus_error(const std::string& name, const std::string& message);

class Bus : public std::enable_shared_from_this<Bus> {
public:
    // Opens the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Throws
    // BluetoothUnavailable when there is no bus to talk to.
    static std::shared_ptr<Bus> open(asio::io_context& io);
    ~Bus();

    asio::io_context& io() { return io_; }

    // Calls a method of a BlueZ object and awaits its reply. `fill` adds the
    // arguments, `read` takes the results out of the reply (on the Bluetooth
    // thread, while the caller still waits). Cancelling the awaiting coroutine
    // abandons the call.
    using Fill = std::function<void(sdbus::MethodCall&)>;
    using Read = std::function<void(sdbus::MethodReply&)>;
    asio::awaitable<void> call(std::string path, std::string iface, std::string method, Fill fill = {},
                               Read read = {}, double timeout_seconds = 0);

    // Signals of org.bluez, and the bus's NameOwnerChanged for org.bluez (BlueZ
    // leaving or coming onto the bus): `handler` gets each one (on the
    // Bluetooth thread) until the returned handle is dropped.
    using SignalHandler = std::function<void(sdbus::Message& msg)>;
    std::shared_ptr<void> on_signals(SignalHandler handler);

    // Sends what is queued and re-arms the watch; after every call made here.
    void kick();

private:
    Bus(asio::io_context& io, std::unique_ptr<sdbus::IConnection> conn);
    void arm();
    void process();
    void dispatch(sdbus::Message& msg);

    asio::io_context& io_;
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IProxy> root_;
    asio::posix::stream_descriptor fd_;
    asio::steady_timer timer_;
    bool reading_ = false;
    bool writing_ = false;
    bool processing_ = false;
    std::map<std::uint64_t, SignalHandler> handlers_;
    std::uint64_t next_handler_ = 1;
    std::vector<sdbus::Slot> matches_;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
};

// Reads a property out of a property map, or `fallback`.
template <class T>
T prop(const Properties& props, const std::string& name, T fallback = T{}) {
    auto it = props.find(name);
    if (it == props.end()) return fallback;
    try {
        return it->second.get<T>();
    } catch (const sdbus::Error&) {
        return fallback;
    }
}

}  // namespace velkor::bluez
