/*
 * Plays a Low Energy central from a list of scripted devices, without any radio. install() makes
 * the factory return one FakeCentral, and new_client() ties a Client to a device by its index. At
 * each step the client looks up its device's script, acts or fails accordingly, and records the
 * outcome in the central, from which the test reads copies. The lock m is never held across a
 * co_await or during a callback, since either could lead to code that needs it.
 */
#include "support/fake_central.h"

#include <stdexcept>

#include <asio/detached.hpp>

#include "core/ble_link.h"
#include "lowenergy/ble_serial.h"
#include "lowenergy/bluetooth_thread.h"

namespace velkor::test {

class FakeCentral::Client : public BleClient, public std::enable_shared_from_this<FakeCentral::Client> {
public:
    Client(std::shared_ptr<FakeCentral> central, size_t index, DisconnectedCallback gone)
        : central_(std::move(central)), index_(index), gone_(std::move(gone)) {}

    // Returns a copy, so callers can suspend without holding the lock. The index is looked up
    // afresh each time: the devices list must not shrink or be reordered while a client is in use.
    FakeDevice device() const {
        std::lock_guard<std::mutex> lock(central_->m);
        return central_->devices[index_];
    }

    asio::awaitable<void> connect(double) override {
        FakeDevice d = device();
        co_await ble_sleep(0);
        // A scripted error comes before a vanished service, and the address is recorded only when
        // neither applies.
        if (d.connect_error) throw BluetoothError(*d.connect_error, "BluetoothError");
        if (d.gone_at == GoneAt::connect) throw BluetoothGone("the Bluetooth service has left");
        std::lock_guard<std::mutex> lock(central_->m);
        central_->connected_.push_back(d.record.address);
    }

    asio::awaitable<void> disconnect() override {
        FakeDevice d = device();
        {
            std::lock_guard<std::mutex> lock(central_->m);
            // Counted before the possible hang, so disconnect_calls() also covers a disconnect
            // that has not finished, while disconnected() does not.
            ++central_->disconnect_calls_;
        }
        if (d.disconnect_hangs) co_await ble_sleep(3600);
        co_await ble_sleep(0);
        {
            std::lock_guard<std::mutex> lock(central_->m);
            central_->disconnected_.push_back(d.record.address);
        }
        // As a real central does: the link's end is reported to the callback too.
        gone_(this);
    }

    std::optional<CharacteristicInfo> characteristic(const std::string& uuid) override {
        FakeDevice d = device();
        if (uuid == NUS_TX && d.has_tx) return CharacteristicInfo{uuid, d.tx_properties, std::nullopt};
        if (uuid == NUS_RX && d.has_rx)
            return CharacteristicInfo{uuid, {"write", "write-without-response"}, d.max_write_without_response};
        return std::nullopt;
    }

    asio::awaitable<void> start_notify(std::string uuid, NotifyCallback on_data,
                                       NotifyOptions options) override {
        co_await ble_sleep(0);
        // Empty stands for no refusal, so an empty entry in notify_errors is used up without
        // failing the call.
        std::string refusal;
        FakeDevice d;
        {
            std::lock_guard<std::mutex> lock(central_->m);
            central_->notify_options_.push_back(options);
            // Each call uses up one entry: with two, the first two calls fail and the third goes
            // on. The entry leaves the central's own list, so a later client of the same device
            // does not meet it again.
            auto& errors = central_->devices[index_].notify_errors;
            if (!errors.empty()) {
                refusal = errors.front();
                errors.erase(errors.begin());
            }
            d = central_->devices[index_];
        }
        if (!refusal.empty()) throw BluetoothError(refusal, "BluetoothError");
        if (d.gone_at == GoneAt::notify) throw BluetoothGone("the Bluetooth service has left");
        if (uuid != NUS_TX) throw BluetoothError("no such characteristic", "BluetoothError");
        {
            // From here on notify() and lose_link() act on this client, until another one gets
            // this far.
            std::lock_guard<std::mutex> lock(central_->m);
            on_data_ = on_data;
            central_->current_ = shared_from_this();
        }
        if (!d.greeting.empty()) {
            auto self = shared_from_this();
            // Sent from a coroutine of its own, so start_notify does not wait for the delivery.
            // The lambda takes the client and text as parameters because those are kept in the
            // coroutine frame; captures would be gone with the temporary lambda.
            asio::co_spawn(
                ble_loop(),
                [](std::shared_ptr<Client> self, Bytes text) -> asio::awaitable<void> {
                    co_await ble_sleep(0);
                    self->deliver(text);
                }(self, d.greeting),
                asio::detached);
        }
    }

    asio::awaitable<void> write(std::string uuid, Bytes data, bool with_response) override {
        FakeDevice d = device();
        if (uuid != NUS_RX) throw BluetoothError("no such characteristic", "BluetoothError");
        if (d.writes_hang) {
            for (;;) {
                {
                    // Released before each sleep, because release_writes() needs the lock to set
                    // the flag. A released write still goes through the error checks below.
                    std::lock_guard<std::mutex> lock(central_->m);
                    if (central_->release_) break;
                }
                co_await ble_sleep(0.01);
            }
        }
        co_await ble_sleep(0);
        if (d.write_error) throw BluetoothError(*d.write_error, "BluetoothError");
        if (d.gone_at == GoneAt::write) throw BluetoothGone("the Bluetooth service has left");
        {
            std::lock_guard<std::mutex> lock(central_->m);
            central_->writes_.push_back({data, with_response});
        }
        // Recorded before it is echoed, so a test that has seen the echo also finds the write in
        // writes().
        if (d.echo) deliver(data);
    }

    asio::awaitable<void> pair() override {
        FakeDevice d = device();
        co_await ble_sleep(0);
        std::lock_guard<std::mutex> lock(central_->m);
        // Counts failed attempts too; a failed one leaves the remaining notify refusals in place.
        ++central_->pair_calls_;
        if (d.pair_error) throw BluetoothError(*d.pair_error, "BluetoothError");
        if (d.pairing_helps) central_->devices[index_].notify_errors.clear();
    }

    // On the Bluetooth thread.
    void deliver(const Bytes& data) {
        NotifyCallback cb;
        {
            std::lock_guard<std::mutex> lock(central_->m);
            cb = on_data_;
        }
        // Before a successful start_notify there is no callback, and the bytes are dropped.
        if (cb) cb(data);
    }
    // The pointer passed on need not be this client: lose_link() uses that to report a stale one.
    void report_gone(const BleClient* who) { gone_(who); }

private:
    std::shared_ptr<FakeCentral> central_;
    size_t index_;
    DisconnectedCallback gone_;
    NotifyCallback on_data_;  // guarded by central_->m
};

std::shared_ptr<FakeCentral> FakeCentral::install() {
    // Has to be owned by a shared_ptr, as new_client() calls shared_from_this().
    auto fake = std::make_shared<FakeCentral>();
    // The factory shares ownership and hands out the same central on each call, so what the test
    // scripts is what the program meets.
    set_central_factory([fake](asio::io_context&) { return fake; });
    set_ble_available_for_tests(true);
    return fake;
}

void FakeCentral::uninstall() {
    set_central_factory(nullptr);
    set_ble_available_for_tests(std::nullopt);
}

std::vector<FakeWrite> FakeCentral::writes() const {
    std::lock_guard<std::mutex> lock(m);
    return writes_;
}
Bytes FakeCentral::written() const {
    std::lock_guard<std::mutex> lock(m);
    Bytes all;
    // Joined in write order, so a test can check the bytes without caring how they were split.
    for (const FakeWrite& w : writes_) all += w.data;
    return all;
}
std::vector<ClientOptions> FakeCentral::client_options() const {
    std::lock_guard<std::mutex> lock(m);
    return client_options_;
}
std::vector<NotifyOptions> FakeCentral::notify_options() const {
    std::lock_guard<std::mutex> lock(m);
    return notify_options_;
}
std::vector<std::string> FakeCentral::connected() const {
    std::lock_guard<std::mutex> lock(m);
    return connected_;
}
std::vector<std::string> FakeCentral::disconnected() const {
    std::lock_guard<std::mutex> lock(m);
    return disconnected_;
}
int FakeCentral::disconnect_calls() const {
    std::lock_guard<std::mutex> lock(m);
    return disconnect_calls_;
}
int FakeCentral::pair_calls() const {
    std::lock_guard<std::mutex> lock(m);
    return pair_calls_;
}
int FakeCentral::discover_calls() const {
    std::lock_guard<std::mutex> lock(m);
    return discover_calls_;
}

void FakeCentral::notify(const Bytes& data) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard<std::mutex> lock(m);
        c = current_.lock();
    }
    // Returns before the bytes are delivered, so a test has to wait for their effect. The captured
    // pointer keeps the client alive until then.
    if (c) asio::post(ble_loop(), [c, data] { c->deliver(data); });
}

void FakeCentral::lose_link(bool stale) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard<std::mutex> lock(m);
        c = current_.lock();
    }
    if (!c) return;
    if (stale) {
        // A client that is not the port's: made and never used.
        auto other = std::make_shared<Client>(shared_from_this(), 0, [](const BleClient*) {});
        // The current client's callback gets the other client's pointer. Capturing other keeps
        // that pointer valid during the call.
        asio::post(ble_loop(), [c, other] { c->report_gone(other.get()); });
    } else {
        asio::post(ble_loop(), [c] { c->report_gone(c.get()); });
    }
}

void FakeCentral::release_writes() {
    std::lock_guard<std::mutex> lock(m);
    // Nothing sets this back, so later writes to a hanging device go through as well.
    release_ = true;
}

asio::awaitable<std::vector<Discovered>> FakeCentral::discover(double) {
    co_await ble_sleep(0);
    std::vector<Discovered> out;
    std::lock_guard<std::mutex> lock(m);
    // Counted before the error is thrown, so failed searches show in discover_calls() too.
    ++discover_calls_;
    if (discover_error) throw *discover_error;
    // Reports the last advertisement alone, whereas find_device() offers them all to its filter.
    for (const FakeDevice& d : devices)
        if (d.visible) out.push_back({d.record, d.advs.empty() ? Advertisement{} : d.advs.back()});
    co_return out;
}

asio::awaitable<std::optional<DeviceRecord>> FakeCentral::find_device(DeviceFilter accept, double) {
    co_await ble_sleep(0);
    std::vector<FakeDevice> ds;
    {
        std::lock_guard<std::mutex> lock(m);
        if (discover_error) throw *discover_error;
        // Copied so that the caller's filter runs without the lock.
        ds = devices;
    }
    for (const FakeDevice& d : ds) {
        if (!d.visible) continue;
        // A device with an empty advs list never reaches the filter, though discover() lists it
        // with a blank advertisement.
        for (const Advertisement& a : d.advs)
            if (accept(d.record, a)) co_return d.record;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<DeviceRecord>> FakeCentral::find_by_address(std::string address, double) {
    co_await ble_sleep(0);
    std::lock_guard<std::mutex> lock(m);
    // Advertisements and discover_error play no part here; being visible with the right address is
    // enough.
    for (const FakeDevice& d : devices)
        if (d.visible && d.record.address == address) co_return d.record;
    co_return std::nullopt;
}

std::shared_ptr<BleClient> FakeCentral::new_client(const DeviceRecord& device, DisconnectedCallback on_disconnect,
                                                   ClientOptions options) {
    std::lock_guard<std::mutex> lock(m);
    if (options.no_cached_services && refuse_no_cached_services)
        throw std::invalid_argument("unexpected keyword argument");
    // Recorded before the address is looked up, so options for an unknown device are kept, while a
    // request refused above leaves no trace.
    client_options_.push_back(options);
    // With duplicate addresses the first device in the list is taken.
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].record.address == device.address)
            return std::make_shared<Client>(shared_from_this(), i, std::move(on_disconnect));
    throw BluetoothError("Device with address " + device.address + " was not found", "DeviceNotFound");
}

asio::awaitable<std::vector<PairedDevice>> FakeCentral::paired_devices() {
    co_await ble_sleep(0);
    std::vector<PairedDevice> out;
    std::lock_guard<std::mutex> lock(m);
    // Visibility is not considered, so a paired device can be listed here while searches miss it.
    for (const FakeDevice& d : devices)
        if (d.paired) out.push_back({d.record.address, d.record.name.value_or("")});
    co_return out;
}

}  // namespace velkor::test
