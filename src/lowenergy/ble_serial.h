// The Low Energy port: the adapter's console over the Nordic UART service,
// presented as a Port. Constructing it connects.
//
// Include this only in Low Energy code and its tests: it pulls in asio.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/ble_link.h"
#include "core/constants.h"
#include "lowenergy/ble.h"
#include "lowenergy/central.h"

namespace velkor {

inline constexpr double BLE_SCAN_SECONDS = 8.0;
inline constexpr const char* NUS_SERVICE = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* NUS_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* NUS_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr size_t BLE_OUT_LIMIT = 16384;
inline constexpr int BLE_CONFIRM_EVERY = 4;
inline constexpr double BLE_WRITE_TIMEOUT = 5.0;
inline constexpr double SLEEP_JUMP = 5.0;

// The value of VELKOR_RAWLOG, read once.
const std::optional<std::string>& rawlog_path();

// Whether a device seen over Low Energy is taken for the adapter: its advertised
// local name, else its device name, begins with one of ADAPTER_NAMES.
bool _looks_like_adapter(const DeviceRecord& device, const Advertisement* adv);

// The scan's records for what a discovery saw, sorted as `ports` shows them.
std::vector<ScanRecord> scan_records(const std::vector<Discovered>& found, bool everything);

// The adapters paired with this computer (only when `windows`), for the Bluetooth thread.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> _windows_paired_adapters(bool windows);

// What a port needs from its surroundings; tests replace parts of it.
struct BleEnvironment {
    // Take the Windows steps (forced indications, pairing, the paired-adapter path).
    bool windows = WINDOWS;
    // Wall-clock and monotonic time in seconds, for the sleep test; the
    // greeting check's window also runs on the monotonic one.
    std::function<double()> wall_now;
    std::function<double()> mono_now;
    // The value of VELKOR_LE_NOTIFY (Windows); read from the environment when unset.
    std::optional<std::string> le_notify;
    // The raw log file; rawlog_path() when unset.
    std::optional<std::optional<std::string>> rawlog;
};

class BleSerial : public BleLinkPort {
public:
    BleSerial(const std::string& name, double timeout = 0.05, double write_timeout = 30.0,
              bool quiet = false, BleEnvironment env = {});
    ~BleSerial() override;

    static std::string _explain(const std::exception& e);
    static std::string _explain_text(const std::string& text);

    // Port
    size_t in_waiting() override;
    Bytes read(size_t size = 1) override;
    size_t write(const Bytes& data) override;
    void flush() override;
    size_t out_waiting() override;
    void reset_input_buffer() override;
    void close() override;
    double write_timeout() const override;
    void set_write_timeout_plain(double seconds) override;
    void set_dtr(bool on) override;

    // BleLinkPort
    std::string identifier() const override;
    std::string mode() const override;
    long long rx_bytes() const override;
    long long rx_notes() const override;

    const std::string& port() const;
    const std::string& target() const;
    int chunk() const;
    bool dtr() const;

    struct Link;  // the shared state; lives as long as any Bluetooth work for it

private:
    std::shared_ptr<Link> link_;
};

}  // namespace velkor
