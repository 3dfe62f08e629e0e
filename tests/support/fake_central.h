// A scripted Low Energy central: devices that advertise, connect, greet, take
// writes and fail as a test says. Its operations run on the Bluetooth thread
// like a real central's; the test thread sets it up before use and reads what
// happened through the accessors (all guarded by one lock).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lowenergy/central.h"

namespace velkor::test {

// The step from which the Bluetooth service that had the device is gone (it
// left, as BlueZ restarting does): that call and later ones fail with BluetoothGone.
enum class GoneAt { never, connect, notify, write };

struct FakeDevice {
    DeviceRecord record;
    std::vector<Advertisement> advs{Advertisement{}};  // reported in turn to a search's filter
    bool visible = true;                               // shows in searches and discovery
    bool paired = false;                               // listed by paired_devices (Windows)
    std::string greeting;                              // notified when notifications start
    bool echo = false;                                 // written bytes come back as notifications
    bool has_rx = true;
    bool has_tx = true;
    std::vector<std::string> tx_properties{"notify"};
    std::optional<int> max_write_without_response = 244;
    std::optional<std::string> connect_error;
    std::vector<std::string> notify_errors;  // successive start_notify failures, then success
    std::optional<std::string> pair_error;
    bool pairing_helps = true;  // a successful pair() ends the refusals
    std::optional<std::string> write_error;
    bool writes_hang = false;      // a write never completes
    bool disconnect_hangs = false;  // disconnect never completes
    GoneAt gone_at = GoneAt::never;
};

struct FakeWrite {
    Bytes data;
    bool with_response;
};

class FakeCentral : public BleCentral, public std::enable_shared_from_this<FakeCentral> {
public:
    // Set up before use.
    std::vector<FakeDevice> devices;
    std::optional<BluetoothUnavailable> discover_error;
    bool refuse_no_cached_services = false;

    // Installs this central as the one Low Energy work uses (and Low Energy as available).
    static std::shared_ptr<FakeCentral> install();
    static void uninstall();

    // What happened.
    std::vector<FakeWrite> writes() const;
    Bytes written() const;
    std::vector<ClientOptions> client_options() const;
    std::vector<NotifyOptions> notify_options() const;
    std::vector<std::string> connected() const;     // addresses, in connect order
    std::vector<std::string> disconnected() const;  // addresses whose disconnect completed
    int disconnect_calls() const;
    int pair_calls() const;
    int discover_calls() const;

    // From the test thread: the current client's adapter sends these bytes.
    void notify(const Bytes& data);
    // From the test thread: the link of the current client (or, with `stale`,
    // a client that is not current) is reported lost.
    void lose_link(bool stale = false);
    // Lets a hanging write complete (as acknowledged).
    void release_writes();

    // BleCentral
    asio::awaitable<std::vector<Discovered>> discover(double seconds) override;
    asio::awaitable<std::optional<DeviceRecord>> find_device(DeviceFilter accept, double seconds) override;
    asio::awaitable<std::optional<DeviceRecord>> find_by_address(std::string address,
                                                                 double seconds) override;
    std::shared_ptr<BleClient> new_client(const DeviceRecord& device, DisconnectedCallback on_disconnect,
                                          ClientOptions options) override;
    asio::awaitable<std::vector<PairedDevice>> paired_devices() override;

    class Client;
    mutable std::mutex m;  // guards everything the clients and the test share

private:
    friend class Client;
    std::vector<FakeWrite> writes_;
    std::vector<ClientOptions> client_options_;
    std::vector<NotifyOptions> notify_options_;
    std::vector<std::string> connected_;
    std::vector<std::string> disconnected_;
    int disconnect_calls_ = 0;
    int pair_calls_ = 0;
    int discover_calls_ = 0;
    bool release_ = false;
    std::weak_ptr<Client> current_;  // weak: a client holds its central
};

}  // namespace velkor::test
