// Low Energy connection names, and the Low Energy port.
#pragma once

#include <string>

#include "core/port.h"

namespace velkor {

// True when Low Energy support could be loaded at start. This build has none.
extern const bool BLE_AVAILABLE;

// "ble" or "ble:..." in any letter case.
bool is_ble(const std::string& name);

// "ble:" + the identifier of the adapter that answered for a Low Energy name,
// otherwise the name unchanged.
std::string remembered_name(const std::string& port, const Port& ser);

// The Low Energy port. Without Low Energy support constructing it throws the
// UserError that says so, before anything else.
class BleSerial : public Port {
public:
    BleSerial(const std::string& name, double timeout = 0.05, double write_timeout = 30.0,
              bool quiet = false);

    bool is_ble() const override { return true; }
    std::string identifier() const override { return identifier_; }
    const std::string& mode() const { return mode_; }
    long long rx_bytes() const { return rx_bytes_; }
    long long rx_notes() const { return rx_notes_; }

    size_t in_waiting() override;
    Bytes read(size_t size = 1) override;
    size_t write(const Bytes& data) override;
    void flush() override;
    size_t out_waiting() override;
    void reset_input_buffer() override;
    void close() override;
    double write_timeout() const override { return write_timeout_; }
    void set_write_timeout_plain(double seconds) override { write_timeout_ = seconds; }
    void set_dtr(bool) override {}

private:
    std::string name_;
    std::string identifier_;
    std::string mode_ = "notifications";
    double timeout_;
    double write_timeout_;
    long long rx_bytes_ = 0;
    long long rx_notes_ = 0;
};

// The text that says Low Energy support is missing.
extern const char* const BLE_MISSING;

}  // namespace velkor
