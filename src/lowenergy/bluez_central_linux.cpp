// The Low Energy central over BlueZ: discovery, devices, connecting, the GATT
// characteristics, notifications and writes, all through D-Bus on the
// Bluetooth thread.
#include "lowenergy/bluez_central_linux.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include "lowenergy/bluetooth_thread.h"
#include "lowenergy/bluez_bus_linux.h"

namespace velkor {

namespace {

using namespace bluez;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool same_address(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// The errors a call gets when what it went to is not there: the object, its
// interface or the whole service. From a BlueZ that has left (or that no
// longer knows the object) they mean that the object is gone.
bool missing_object_error(const std::string& name) {
    static const std::set<std::string> names = {
        "org.freedesktop.DBus.Error.ServiceUnknown",   "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownMethod",    "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownProperty",
        "org.freedesktop.DBus.Error.NoReply",
    };
    return names.count(name) > 0;
}

// Wakes coroutines that wait for a change of state. Waiters always test their
// condition again: a wake-up only says that something changed.
class Wakeup {
public:
    explicit Wakeup(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    asio::awaitable<void> wait() {
        asio::steady_timer t(ex_, asio::steady_timer::time_point::max());
        struct Listed {
            std::set<asio::steady_timer*>& set;
            asio::steady_timer* t;
            ~Listed() { set.erase(t); }
        } listed{waiting_, &t};
        waiting_.insert(&t);
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    }
    void notify() {
        for (auto* t : waiting_) t->cancel();
    }

private:
    asio::any_io_executor ex_;
    std::set<asio::steady_timer*> waiting_;
};

struct DeviceState {
    std::string address;
    std::optional<std::string> name;
    std::optional<std::string> alias;
    std::optional<int> rssi;
    bool connected = false;
    bool services_resolved = false;
};

struct CharState {
    std::string uuid;
    std::vector<std::string> flags;
    int mtu = 0;
};

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// BlueZ gives a device without a name the alias "AA-BB-...": that is no name.
std::optional<std::string> device_name(const DeviceState& d) {
    if (d.name && !d.name->empty()) return d.name;
    if (d.alias && !d.alias->empty()) {
        std::string dashed = d.address;
        std::replace(dashed.begin(), dashed.end(), ':', '-');
        if (!same_address(*d.alias, dashed)) return d.alias;
    }
    return std::nullopt;
}

}  // namespace

// The objects BlueZ has, kept up to date from its signals. BlueZ can leave the
// bus and come back (bluetoothd restarting): what it had is then forgotten, and
// loaded again from the BlueZ that comes back, whose adapter may have another
// name. Each BlueZ on the bus is one generation; an object of an earlier one is
// gone, even where the new one has an object with the same path.
class BluezCentral : public BleCentral, public std::enable_shared_from_this<BluezCentral> {
public:
    explicit BluezCentral(asio::io_context& io) : io_(io), changed_(io.get_executor()) {}

    void start() {
        bus_ = Bus::open(io_);
        std::weak_ptr<BluezCentral> weak = weak_from_this();
        signals_ = bus_->on_signals([weak](sdbus::Message& msg) {
            if (auto self = weak.lock()) self->on_signal(msg);
        });
    }

    // ---- the central's operations ----------------------------------------
    asio::awaitable<std::vector<Discovered>> discover(double seconds) override {
        std::vector<std::string> order;
        {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = scan(seconds, [&](const std::string& path) {
            if (std::find(order.begin(), order.end(), path) == order.end()) order.push_back(path);
            return false;
        });
            co_await std::move(op);
        }
        std::vector<Discovered> out;
        for (auto& path : order) {
            auto it = devices_.find(path);
            if (it != devices_.end()) out.push_back(entry(it->second));
        }
        co_return out;
    }

    asio::awaitable<std::optional<DeviceRecord>> find_device(DeviceFilter accept, double seconds) override {
        std::optional<DeviceRecord> found;
        {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = scan(seconds, [&](const std::string& path) {
            auto d = entry(devices_.at(path));
            if (!accept(d.device, d.adv)) return false;
            found = d.device;
            return true;
        });
            co_await std::move(op);
        }
        co_return found;
    }

    asio::awaitable<std::optional<DeviceRecord>> find_by_address(std::string address,
                                                                 double seconds) override {
        std::optional<DeviceRecord> found;
        {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = scan(seconds, [&](const std::string& path) {
            auto& d = devices_.at(path);
            if (!same_address(d.address, address)) return false;
            found = entry(d).device;
            return true;
        });
            co_await std::move(op);
        }
        co_return found;
    }

    std::shared_ptr<BleClient> new_client(const DeviceRecord& device, DisconnectedCallback on_disconnect,
                                          ClientOptions) override;

    // ---- shared with the clients -----------------------------------------
    Wakeup& changed() { return changed_; }
    // Which BlueZ the objects known now belong to; changes when BlueZ leaves.
    std::uint64_t generation() const { return generation_; }

    // Calls a method of a BlueZ object. When the object is missing and belongs
    // to a BlueZ that left since the call began (or that no longer knows it),
    // the error is BluetoothGone rather than D-Bus's own.
    asio::awaitable<void> call(std::string path, std::string iface, std::string method, Bus::Fill fill = {},
                               Bus::Read read = {}, double timeout_seconds = 0) {
        const std::uint64_t generation = generation_;
        if (away_) throw BluetoothGone("BlueZ has left the bus");
        std::exception_ptr failed;
        try {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = bus_->call(path, iface, method, std::move(fill), std::move(read), timeout_seconds);
            co_await std::move(op);
        } catch (const BluetoothError& e) {
            if (!missing_object_error(e.kind())) throw;
            failed = std::current_exception();
        }
        if (!failed) co_return;
        if (generation != generation_ || away_) throw BluetoothGone("BlueZ has left the bus");
        if (!knows(path)) throw BluetoothGone("BlueZ no longer has " + path);
        std::rethrow_exception(failed);
    }
    const std::map<std::string, DeviceState>& devices() const { return devices_; }
    const std::map<std::string, CharState>& chars() const { return chars_; }

    std::optional<std::string> path_of(const std::string& address) const {
        for (auto& [path, d] : devices_)
            if (same_address(d.address, address)) return path;
        return std::nullopt;
    }

    // Called with (path, what happened) for every change of a device.
    using DeviceWatcher = std::function<void(const std::string& path)>;
    std::shared_ptr<void> watch_devices(DeviceWatcher w) {
        auto id = next_watch_++;
        watchers_[id] = std::move(w);
        std::weak_ptr<BluezCentral> weak = weak_from_this();
        return std::shared_ptr<void>(nullptr, [weak, id](void*) {
            if (auto self = weak.lock()) self->watchers_.erase(id);
        });
    }

    // Loads what BlueZ has, once per BlueZ. While BlueZ is away (it left the
    // bus and has not come back) nothing is loaded and nothing fails.
    asio::awaitable<void> load() {
        while (!loaded_ && !away_) {
            const std::uint64_t generation = generation_;
            ManagedObjects objects;
            bool missing = false;
            try {
                // Named first: GCC 12 may destroy temporaries inside a co_await twice.
                auto op = bus_->call("/", OBJECT_MANAGER_IFACE, "GetManagedObjects", {},
                                     [&](sdbus::MethodReply& reply) { reply >> objects; });
                co_await std::move(op);
            } catch (const BluetoothError& e) {
                // Never there at all: said as it is. Gone since: it may come back.
                if (!seen_bluez_ || !missing_object_error(e.kind())) throw;
                missing = true;
            }
            if (generation != generation_) continue;  // BlueZ left meanwhile: ask the next one
            if (missing) co_return;
            for (auto& [path, ifaces] : objects)
                for (auto& [iface, props] : ifaces) add_interface(path, iface, props);
            loaded_ = true;
            seen_bluez_ = true;
        }
    }

private:
    Discovered entry(const DeviceState& d) const {
        Discovered e;
        e.device.address = d.address;
        e.device.name = device_name(d);
        e.adv.local_name = d.name;
        e.adv.rssi = d.rssi;
        return e;
    }

    using Clock = asio::steady_timer::clock_type;

    // Discovery for at most `seconds`; `seen` is told of every device that
    // advertised (first the ones already listed as in range) and ends the
    // search early by returning true. When BlueZ or its adapter goes away
    // meanwhile, the search waits for them and goes on with the adapter that
    // comes back, while its time lasts.
    asio::awaitable<void> scan(double seconds, std::function<bool(const std::string&)> seen) {
        const Clock::time_point end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        bool done = false;
        std::vector<std::string> queue;
        auto watch = watch_devices([&](const std::string& path) {
            if (!done) {
                queue.push_back(path);
                changed_.notify();
            }
        });
        std::exception_ptr failure;
        try {
            while (!done && Clock::now() < end) {
                bool ready = co_await adapter_ready(end);
                if (!ready) break;
                bool again = co_await scan_round(end, seen, queue, done);
                if (!again) break;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        watch.reset();
        if (failure) std::rethrow_exception(failure);
    }

    // Loads BlueZ's objects and waits, until `end` at most, while BlueZ is away,
    // came back without an adapter yet, or has not yet switched on the adapter
    // it came back with. False when the time ran out.
    asio::awaitable<bool> adapter_ready(Clock::time_point end) {
        for (;;) {
            co_await load();
            if (loaded_ && !adapter_.empty() && (adapter_powered_ || !powering_up_)) co_return true;
            if (loaded_ && !had_adapter_)
                throw BluetoothUnavailable("this computer has no Bluetooth adapter", UnavailableReason::unsupported,
                                           "org.bluez.Error.NoAdapter");
            const Clock::time_point now = Clock::now();
            if (now >= end) {
                // An adapter that stays off is off: the next search says so.
                if (!adapter_.empty()) powering_up_ = false;
                co_return false;
            }
            // BlueZ coming back wakes this; the second is for a BlueZ that
            // could not be asked although it is there.
            co_await within_until(std::min(end, now + std::chrono::seconds(1)));
        }
    }

    // One discovery on the current adapter. True when BlueZ or its adapter
    // went away before the search was over: the search goes on with the next.
    asio::awaitable<bool> scan_round(Clock::time_point end, const std::function<bool(const std::string&)>& seen,
                                     std::vector<std::string>& queue, bool& done) {
        const std::uint64_t generation = generation_;
        const std::string adapter = adapter_;
        auto still_here = [this, generation, adapter] { return generation_ == generation && adapter_ == adapter; };
        if (!adapter_powered_)
            throw BluetoothUnavailable("the Bluetooth adapter is powered off", UnavailableReason::powered_off,
                                       "org.bluez.Error.NotReady");
        std::map<std::string, sdbus::Variant> filter;
        filter["Transport"] = sdbus::Variant(std::string("le"));
        filter["DuplicateData"] = sdbus::Variant(true);
        bool vanished = false;
        try {
            {
                // Named first: GCC 12 may destroy temporaries inside a co_await twice.
                auto op = call(adapter, ADAPTER_IFACE, "SetDiscoveryFilter",
                               [&](sdbus::MethodCall& m) { m << filter; });
                co_await std::move(op);
            }
            {
                auto op = call(adapter, ADAPTER_IFACE, "StartDiscovery");
                co_await std::move(op);
            }
        } catch (const BluetoothGone&) {
            vanished = true;
        }
        if (vanished) co_return true;

        std::exception_ptr failure;
        try {
            // Devices that are connected to this computer already advertise no more.
            for (auto& [path, d] : devices_)
                if (d.connected && !done && seen(path)) done = true;
            // What BlueZ reported before this thread looked counts, even when
            // the thread looks only after the time is up (a busy computer, or
            // a discovery that took long to start).
            while (!done && still_here()) {
                while (!queue.empty() && !done) {
                    auto path = queue.front();
                    queue.erase(queue.begin());
                    if (devices_.count(path) && seen(path)) done = true;
                }
                if (done || Clock::now() >= end) break;
                co_await within_until(end);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        const bool here = still_here();
        // Another adapter may have been chosen meanwhile; this one still scans.
        if (generation_ == generation && adapters_.count(adapter)) {
            try {
                // Named first: GCC 12 may destroy temporaries inside a co_await twice.
                auto op = call(adapter, ADAPTER_IFACE, "StopDiscovery");
                co_await std::move(op);
            } catch (const std::exception&) {
                // Discovery ending by itself (adapter gone, powered off) is no failure.
            }
        }
        if (failure) std::rethrow_exception(failure);
        co_return !done && !here;
    }

    // Waits for a change or until `until`, whichever comes first.
    asio::awaitable<void> within_until(asio::steady_timer::time_point until) {
        asio::steady_timer t(io_);
        t.expires_at(until);
        // The timer wakes the shared wake-up when it fires.
        t.async_wait([this](const asio::error_code& ec) {
            if (!ec) changed_.notify();
        });
        co_await changed_.wait();
        t.cancel();
    }

    void add_interface(const std::string& path, const std::string& iface, const Properties& props) {
        if (iface == ADAPTER_IFACE) {
            adapters_[path] = prop<bool>(props, "Powered", false);
            choose_adapter();
        } else if (iface == DEVICE_IFACE) {
            auto& d = devices_[path];
            update_device(d, props);
        } else if (iface == CHAR_IFACE) {
            auto& c = chars_[path];
            c.uuid = lower(prop<std::string>(props, "UUID"));
            c.flags = prop<std::vector<std::string>>(props, "Flags");
            c.mtu = prop<std::uint16_t>(props, "MTU", 0);
        }
    }

    // The adapter is the first of those BlueZ has, chosen again whenever they change.
    void choose_adapter() {
        if (adapters_.empty()) {
            adapter_.clear();
            adapter_powered_ = false;
            return;
        }
        adapter_ = adapters_.begin()->first;
        adapter_powered_ = adapters_.begin()->second;
        had_adapter_ = true;
        if (adapter_powered_) powering_up_ = false;
    }

    bool knows(const std::string& path) const {
        return path == "/" || adapters_.count(path) || devices_.count(path) || chars_.count(path);
    }

    // BlueZ left the bus: its links are lost and its objects forgotten.
    void forget() {
        // BlueZ starting brings its adapter up switched off, then switches it on.
        if (adapter_powered_) powering_up_ = true;
        std::vector<std::string> paths;
        for (auto& [path, d] : devices_) paths.push_back(path);
        for (auto& path : paths) removed(path);
        devices_.clear();
        chars_.clear();
        adapters_.clear();
        choose_adapter();
        loaded_ = false;
        ++generation_;
        changed_.notify();
    }

    // Tells the clients that a device is gone.
    void removed(const std::string& path) { call_each(removal_watchers_, path); }

    // A watcher may add or drop watchers while it runs: the ids are taken
    // first, and each is looked up again before it is called.
    template <class Watchers>
    static void call_each(Watchers& watchers, const std::string& path) {
        std::vector<std::uint64_t> ids;
        for (auto& [id, w] : watchers) ids.push_back(id);
        for (auto id : ids) {
            auto it = watchers.find(id);
            if (it != watchers.end()) {
                auto w = it->second;
                w(path);
            }
        }
    }

    static void update_device(DeviceState& d, const Properties& props) {
        if (props.count("Address")) d.address = prop<std::string>(props, "Address");
        if (props.count("Name")) d.name = prop<std::string>(props, "Name");
        if (props.count("Alias")) d.alias = prop<std::string>(props, "Alias");
        if (props.count("RSSI")) d.rssi = prop<std::int16_t>(props, "RSSI");
        if (props.count("Connected")) d.connected = prop<bool>(props, "Connected");
        if (props.count("ServicesResolved")) d.services_resolved = prop<bool>(props, "ServicesResolved");
    }

    // An advertisement shows as a change of these on the device.
    static bool advertised(const Properties& props) {
        for (const char* k : {"RSSI", "Name", "ManufacturerData", "ServiceData", "AdvertisingData", "TxPower"})
            if (props.count(k)) return true;
        return false;
    }

    void tell(const std::string& path) { call_each(watchers_, path); }

    void on_signal(sdbus::Message& msg) {
        std::string member = msg.getMemberName();
        std::string iface = msg.getInterfaceName();
        if (iface == BUS_IFACE && member == "NameOwnerChanged") {
            std::string name, old_owner, new_owner;
            msg >> name >> old_owner >> new_owner;
            if (name != SERVICE) return;
            // The same change may be delivered through more than one match.
            if (old_owner == last_owner_change_.first && new_owner == last_owner_change_.second) return;
            last_owner_change_ = {old_owner, new_owner};
            if (!old_owner.empty()) {
                seen_bluez_ = true;
                away_ = true;
                forget();
            }
            if (!new_owner.empty()) {
                seen_bluez_ = true;
                away_ = false;
                changed_.notify();
            }
        } else if (iface == OBJECT_MANAGER_IFACE && member == "InterfacesAdded") {
            sdbus::ObjectPath path;
            Interfaces ifaces;
            msg >> path >> ifaces;
            for (auto& [name, props] : ifaces) add_interface(path, name, props);
            if (ifaces.count(DEVICE_IFACE)) tell(path);
            changed_.notify();
        } else if (iface == OBJECT_MANAGER_IFACE && member == "InterfacesRemoved") {
            sdbus::ObjectPath path;
            std::vector<std::string> names;
            msg >> path >> names;
            for (auto& name : names) {
                if (name == DEVICE_IFACE) {
                    auto it = devices_.find(path);
                    if (it != devices_.end()) {
                        it->second.connected = false;
                        it->second.services_resolved = false;
                        removed(path);
                        devices_.erase(path);
                    }
                } else if (name == CHAR_IFACE) {
                    chars_.erase(path);
                } else if (name == ADAPTER_IFACE) {
                    adapters_.erase(path);
                    choose_adapter();
                }
            }
            changed_.notify();
        } else if (iface == PROPS_IFACE && member == "PropertiesChanged") {
            std::string changed_iface;
            Properties props;
            msg >> changed_iface >> props;
            std::string path = msg.getPath();
            if (changed_iface == DEVICE_IFACE) {
                auto it = devices_.find(path);
                if (it == devices_.end()) return;
                update_device(it->second, props);
                if (advertised(props)) tell(path);
                for (auto& [id, w] : prop_watchers_) w(path, props);
                changed_.notify();
            } else if (changed_iface == ADAPTER_IFACE && adapters_.count(path)) {
                if (props.count("Powered")) {
                    adapters_[path] = prop<bool>(props, "Powered");
                    choose_adapter();
                    changed_.notify();
                }
            } else if (changed_iface == CHAR_IFACE) {
                for (auto& [id, w] : char_watchers_) w(path, props);
            }
        }
    }

public:
    using PropWatcher = std::function<void(const std::string& path, const Properties& props)>;
    using RemovalWatcher = std::function<void(const std::string& path)>;
    std::map<std::uint64_t, PropWatcher> prop_watchers_;
    std::map<std::uint64_t, PropWatcher> char_watchers_;
    std::map<std::uint64_t, RemovalWatcher> removal_watchers_;
    std::uint64_t next_watch_ = 1;

private:
    asio::io_context& io_;
    std::shared_ptr<Bus> bus_;
    std::shared_ptr<void> signals_;
    Wakeup changed_;
    bool loaded_ = false;
    bool seen_bluez_ = false;    // BlueZ answered once, or was seen on the bus
    bool away_ = false;          // BlueZ left the bus and has not come back
    std::uint64_t generation_ = 0;
    std::pair<std::string, std::string> last_owner_change_;
    std::map<std::string, bool> adapters_;  // path -> powered
    std::string adapter_;        // the one used: the first of adapters_
    bool adapter_powered_ = false;
    bool had_adapter_ = false;   // an adapter was known once: one missing now may come back
    bool powering_up_ = false;   // BlueZ restarted with its adapter on: it may come back off for a moment
    std::map<std::string, DeviceState> devices_;
    std::map<std::string, CharState> chars_;
    std::map<std::uint64_t, DeviceWatcher> watchers_;
};

namespace {

// Registers `w` in `table` until the returned handle is dropped.
template <class Table, class W>
std::shared_ptr<void> keep(std::weak_ptr<BluezCentral> weak, Table BluezCentral::*table, W w) {
    auto self = weak.lock();
    auto id = self->next_watch_++;
    ((*self).*table)[id] = std::move(w);
    return std::shared_ptr<void>(nullptr, [weak, table, id](void*) {
        if (auto s = weak.lock()) ((*s).*table).erase(id);
    });
}

class BluezClient : public BleClient, public std::enable_shared_from_this<BluezClient> {
public:
    BluezClient(std::shared_ptr<BluezCentral> central, DeviceRecord device, DisconnectedCallback on_disconnect)
        : central_(std::move(central)), device_(std::move(device)), on_disconnect_(std::move(on_disconnect)) {}

    asio::awaitable<void> connect(double timeout) override {
        co_await within(timeout, do_connect());
    }

    asio::awaitable<void> disconnect() override {
        // A device of a BlueZ that left is down already; the path may be
        // another connection's now.
        if (path_.empty() || gone()) {
            up_ = false;
            co_return;
        }
        try {
            {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = central_->call(path_, DEVICE_IFACE, "Disconnect");
            co_await std::move(op);
        }
        } catch (const BluetoothError&) {
            // Already down: what disconnecting is for.
        }
        up_ = false;
    }

    std::optional<CharacteristicInfo> characteristic(const std::string& uuid) override {
        auto path = char_path(uuid);
        if (!path) return std::nullopt;
        auto& c = central_->chars().at(*path);
        CharacteristicInfo info;
        info.uuid = c.uuid;
        info.properties = c.flags;
        if (c.mtu > 0) info.max_write_without_response = c.mtu - 3;
        return info;
    }

    asio::awaitable<void> start_notify(std::string uuid, NotifyCallback on_data,
                                       NotifyOptions) override {
        if (gone()) throw BluetoothGone("BlueZ has left the bus");
        auto path = char_path(uuid);
        if (!path) throw BluetoothError("characteristic " + uuid + " not found", "org.bluez.Error.DoesNotExist");
        std::string p = *path;
        auto weak_self = weak_from_this();
        // Listening before asking, so that the first notification is not missed.
        notify_watch_ = keep(central_, &BluezCentral::char_watchers_,
                             [p, on_data, weak_self](const std::string& path, const Properties& props) {
                                 if (path != p) return;
                                 auto it = props.find("Value");
                                 if (it == props.end()) return;
                                 auto self = weak_self.lock();
                                 if (!self || self->gone()) return;
                                 auto v = it->second.get<std::vector<std::uint8_t>>();
                                 on_data(Bytes(v.begin(), v.end()));
                             });
        {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = central_->call(p, CHAR_IFACE, "StartNotify");
            co_await std::move(op);
        }
    }

    asio::awaitable<void> write(std::string uuid, Bytes data, bool with_response) override {
        if (gone()) throw BluetoothGone("BlueZ has left the bus");
        auto path = char_path(uuid);
        if (!path) throw BluetoothError("Not connected", "org.bluez.Error.NotConnected");
        std::vector<std::uint8_t> value(data.begin(), data.end());
        std::map<std::string, sdbus::Variant> options;
        options["type"] = sdbus::Variant(std::string(with_response ? "request" : "command"));
        {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = central_->call(*path, CHAR_IFACE, "WriteValue",
                                      [&](sdbus::MethodCall& m) { m << value << options; });
            co_await std::move(op);
        }
    }

    asio::awaitable<void> pair() override {
        if (gone()) throw BluetoothGone("BlueZ has left the bus");
        if (path_.empty()) throw BluetoothError("Not connected", "org.bluez.Error.NotConnected");
        {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = central_->call(path_, DEVICE_IFACE, "Pair");
            co_await std::move(op);
        }
    }

private:
    asio::awaitable<void> do_connect() {
        co_await central_->load();
        auto path = central_->path_of(device_.address);
        // BlueZ left, or forgot the device, since it was found.
        if (!path) throw BluetoothGone("BlueZ no longer has the device " + device_.address);
        path_ = *path;
        generation_ = central_->generation();
        watch();
        {
            // Named first: GCC 12 may destroy temporaries inside a co_await twice.
            auto op = central_->call(path_, DEVICE_IFACE, "Connect", {}, {}, 30.0);
            co_await std::move(op);
        }
        up_ = true;
        for (;;) {
            if (gone()) throw BluetoothGone("BlueZ has left the bus");
            auto& devices = central_->devices();
            auto it = devices.find(path_);
            if (it == devices.end() || (!it->second.connected && up_))
                throw BluetoothError("the device disconnected while connecting", "org.bluez.Error.Failed");
            if (it->second.services_resolved) break;
            co_await central_->changed().wait();
        }
    }

    // Notices the link going down: Connected turning false, or the device
    // vanishing from BlueZ.
    void watch() {
        std::weak_ptr<BluezClient> weak = weak_from_this();
        std::string p = path_;
        device_watch_ = keep(central_, &BluezCentral::prop_watchers_,
                             [weak, p](const std::string& path, const Properties& props) {
                                 if (path != p || !props.count("Connected")) return;
                                 if (!prop<bool>(props, "Connected", true))
                                     if (auto self = weak.lock(); self && !self->gone()) self->lost();
                             });
        removal_watch_ = keep(central_, &BluezCentral::removal_watchers_, [weak, p](const std::string& path) {
            if (path == p)
                if (auto self = weak.lock()) self->lost();
        });
    }

    // The BlueZ that had this client's device has left the bus.
    bool gone() const { return !path_.empty() && central_->generation() != generation_; }

    void lost() {
        if (!up_) return;
        up_ = false;
        if (on_disconnect_) on_disconnect_(this);
    }

    std::optional<std::string> char_path(const std::string& uuid) const {
        if (path_.empty()) return std::nullopt;
        std::string want = lower(uuid);
        for (auto& [path, c] : central_->chars())
            if (starts_with(path, path_ + "/") && c.uuid == want) return path;
        return std::nullopt;
    }

    std::shared_ptr<BluezCentral> central_;
    DeviceRecord device_;
    DisconnectedCallback on_disconnect_;
    std::string path_;
    std::uint64_t generation_ = 0;  // of the BlueZ that path_ belongs to
    bool up_ = false;
    std::shared_ptr<void> device_watch_;
    std::shared_ptr<void> removal_watch_;
    std::shared_ptr<void> notify_watch_;
};

}  // namespace

std::shared_ptr<BleClient> BluezCentral::new_client(const DeviceRecord& device, DisconnectedCallback on_disconnect,
                                                    ClientOptions) {
    return std::make_shared<BluezClient>(shared_from_this(), device, std::move(on_disconnect));
}

std::shared_ptr<BleCentral> make_bluez_central(asio::io_context& io) {
    auto central = std::make_shared<BluezCentral>(io);
    central->start();
    return central;
}

bool bluez_present() {
    try {
        auto conn = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*conn, SERVICE, "/");
        auto call = proxy->createMethodCall(OBJECT_MANAGER_IFACE, "GetManagedObjects");
        proxy->callMethod(call, std::chrono::seconds(5));
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

}  // namespace velkor
