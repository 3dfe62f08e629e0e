// A stand-in BlueZ for the Low Energy tests (Linux): a private D-Bus daemon
// with python3-dbusmock's bluez5 template on it (tests/support/fake_bluez.py),
// one adapter and the devices given. BlueZ can be stopped and started again
// on the same bus, as bluetoothd restarts. A device with a console bridges the
// Nordic UART service to an adapter simulator listening on TCP, so the
// program talks to the simulator through BlueZ's D-Bus interface.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

struct BluezDevice {
    std::string address;
    std::optional<std::string> name = "Velkor Adapter";
    bool name_later = false;                // the name only comes with a later advertisement
    std::optional<int> rssi = -50;
    std::string console;                    // the simulator's path() ("socket://..."), or "" for none
    std::optional<int> mtu = 247;           // the characteristics' MTU property; none: absent
    bool stall_writes = false;              // writes never complete
    std::optional<int> drop_after;          // the link drops once this many bytes were written
    std::optional<std::string> connect_error;  // Connect fails with org.bluez.Error.<this>
};

// How the fake's write characteristic was used.
struct WriteStats {
    int request = 0;   // writes with response
    int command = 0;   // writes without response
    int max_run = 0;   // the most writes without response in a row
    long bytes = 0;
    int calls = 0;     // WriteValue calls
};

// How BlueZ leaves the bus in stop().
enum class BluezStop {
    shut_down,  // as bluetoothd stopping: links end, its objects are removed, it releases org.bluez
    crash,      // the process is killed: the bus alone tells that org.bluez has gone
};

// How BlueZ comes back in start().
struct BluezStart {
    std::string adapter = "hci0";  // the adapter's name (its object is /org/bluez/<adapter>)
    bool announce = false;         // the devices are on the bus at once, not only once a discovery finds them
    std::optional<double> powered_after;  // the adapter comes up off and is switched on this many seconds later
    std::optional<std::vector<BluezDevice>> devices;  // none: the same devices as before
};

class FakeBluez {
public:
    // Starts the bus and the fake; throws std::runtime_error when they do not start.
    explicit FakeBluez(std::vector<BluezDevice> devices, bool powered = true);
    // Stops both.
    ~FakeBluez();

    // BlueZ leaves the bus (the bus stays); returns once its process has ended.
    void stop(BluezStop how = BluezStop::shut_down);
    // BlueZ starts again on the same bus; returns once org.bluez is its.
    void start(BluezStart how = {});
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // The private bus, for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& bus_address() const { return bus_address_; }
    // The environment change that points a program at the fake.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}};
    }

    // One control command of fake_bluez.py and its answer line.
    std::string command(const std::string& line, double timeout = 10.0);
    // The device's side drops the link.
    void drop(const std::string& address) { command("drop " + address); }
    WriteStats stats(const std::string& address);
    bool connected(const std::string& address) { return command("connected " + address) == "yes"; }
    // Waits until the device is (or is not) connected.
    bool wait_connected(const std::string& address, bool connected = true, double timeout = 20.0);

private:
    std::string read_line(double timeout);
    void start_fake(const BluezStart& how);

    std::mutex mutex_;
    pid_t bus_pid_ = -1;
    pid_t fake_pid_ = -1;
    int to_fake_ = -1;
    int from_fake_ = -1;
    std::string buffer_;
    std::string bus_address_;
    std::vector<BluezDevice> devices_;
    bool powered_ = true;
};

// True when what the fake needs is installed (dbus-daemon, /usr/bin/python3 with dbusmock).
bool fake_bluez_possible();

}  // namespace velkor::test
