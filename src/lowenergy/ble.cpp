/*
 * Tells the adapter from other devices, by name prefix before connecting and by greeting text
 * afterwards, and turns Bluetooth failures into advice for the user. The scan and the pairing
 * query are coroutines that ble_run carries out under a time limit, and both sort devices by the
 * same name prefixes. At start-up the core is handed two functions, one that asks whether Low
 * Energy is available and one that opens a BleSerial, so it needs no knowledge of that class.
 */
#include "lowenergy/ble.h"

#include <algorithm>
#include <cstdlib>

#include <boost/regex.hpp>

#include "core/bytes.h"
#include "core/constants.h"
#include "core/output.h"
#include "lowenergy/ble_serial.h"
#include "lowenergy/bluetooth_thread.h"

namespace velkor {

namespace {

// A greeting: "[" + product + " Adapter " + optional "v" + a digit, at the
// start of the text or right after a line feed.
const boost::regex& greeting_re() {
    // Boost would otherwise let ^ match after any line feed; with both flags the only line start
    // is the one spelled out, and the product name can't run across lines. "[Foo Adapter v2"
    // captures "Foo".
    static const boost::regex re(R"((?:^|\n)\[(.+?) Adapter v?\d)", boost::regex::perl | boost::regex::no_mod_m | boost::regex::no_mod_s);
    return re;
}

bool starts_with_adapter_name(const std::string& name) {
    // Case counts, and anything may follow the known name.
    for (std::string_view n : ADAPTER_NAMES)
        if (name.size() >= n.size() && name.compare(0, n.size(), n) == 0) return true;
    return false;
}

}  // namespace

const std::optional<std::string>& rawlog_path() {
    // Read once, on the first call: later changes to the environment have no effect. A variable
    // set to nothing still gives a string, which Link::on_notify treats as no log.
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        if (const char* v = std::getenv("VELKOR_RAWLOG")) return std::string(v);
        return std::nullopt;
    }();
    return path;
}

void install_ble() {
    (void)rawlog_path();  // fixed at start, as the user set it
    BleSupport s;
    s.available = [] { return platform_ble_available(); };
    s.open = [](const std::string& name, bool quiet) -> std::shared_ptr<BleLinkPort> {
        // Reads wait 0.05 seconds at most, writes 30.
        return std::make_shared<BleSerial>(name, 0.05, 30.0, quiet);
    };
    install_ble_support(std::move(s));
}

bool _looks_like_adapter(const DeviceRecord& device, const Advertisement* adv) {
    std::string name;
    // The advertised name decides when there is one; the device's own name counts only when the
    // advertised one is missing or empty.
    if (adv && adv->local_name && !adv->local_name->empty()) name = *adv->local_name;
    else if (device.name && !device.name->empty()) name = *device.name;
    return starts_with_adapter_name(name);
}

std::optional<std::string> wrong_product(const std::string& text) {
    boost::smatch m;
    if (!boost::regex_search(text, m, greeting_re())) return std::nullopt;
    const std::string product = m[1].str();
    for (std::string_view g : GREETING_NAMES)
        if (product == g) return std::nullopt;
    return product + " Adapter";
}

bool has_greeting(const std::string& text) { return boost::regex_search(text, greeting_re()); }

bool _needs_pairing(const std::exception& e) {
    const std::string low = ascii_lower(e.what());
    // Word stems, so that "encryption" and "encrypted", or "authentication" and "authenticated",
    // all match.
    return low.find("insufficient") != std::string::npos || low.find("encrypt") != std::string::npos ||
           low.find("authenticat") != std::string::npos;
}

std::vector<ScanRecord> scan_records(const std::vector<Discovered>& found, bool everything) {
    std::vector<ScanRecord> out;
    for (const Discovered& d : found) {
        const bool adapter = _looks_like_adapter(d.device, &d.adv);
        if (!adapter && !everything) continue;
        ScanRecord r;
        r.identifier = d.device.address;
        if (d.adv.local_name && !d.adv.local_name->empty()) r.name = *d.adv.local_name;
        else if (d.device.name && !d.device.name->empty()) r.name = *d.device.name;
        else r.name = "(no name)";
        r.signal = d.adv.rssi;
        r.is_adapter = adapter;
        out.push_back(std::move(r));
    }
    auto key = [](const ScanRecord& r) {
        // A missing or zero signal counts as -999 and so sorts last within its group.
        int s = (!r.signal || *r.signal == 0) ? -999 : *r.signal;
        // Pairs compare left to right and false sorts before true: an adapter at -50 gives (false,
        // 50), one at -70 gives (false, 70), and any other device starts with true. Equal keys
        // keep the order in which they were found.
        return std::make_pair(!r.is_adapter, -s);
    };
    std::stable_sort(out.begin(), out.end(), [&](const ScanRecord& a, const ScanRecord& b) { return key(a) < key(b); });
    return out;
}

std::vector<ScanRecord> ble_scan(double seconds, bool everything) {
    if (!ble_available()) return {};
    // Both values are parameters, not captures: a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object.
    auto work = [](double seconds, bool everything) -> asio::awaitable<std::vector<ScanRecord>> {
        auto central = ble_central(ble_loop());
        std::vector<Discovered> found = co_await central->discover(seconds);
        co_return scan_records(found, everything);
    };
    // The extra 10 seconds leave room for starting and ending the scan.
    return ble_run(work(seconds, everything), seconds + 10);
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>> _windows_paired_adapters(bool windows) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!windows) co_return out;
    auto central = ble_central(ble_loop());
    for (const PairedDevice& d : co_await central->paired_devices())
        if (starts_with_adapter_name(d.name)) out.emplace_back(d.address, d.name);
    co_return out;
}

std::vector<std::pair<std::string, std::string>> paired_adapters(double timeout) {
    if (!WINDOWS) return {};
    return ble_run(_windows_paired_adapters(true), timeout);
}

std::string explain_ble_error(const std::exception& e) { return BleSerial::_explain(e); }

std::string BleSerial::_explain_text(const std::string& text) {
    const std::string low = ascii_lower(text);
    auto has = [&](const char* w) { return low.find(w) != std::string::npos; };
    // Must come before the pairing test: "unauthorized" also contains "auth".
    if (has("unauthorized") || has("not authorized"))
        return "this program is not allowed to use Bluetooth: allow it for your terminal\n"
               "app in System Settings > Privacy & Security > Bluetooth";
    if (has("auth") || has("encrypt") || has("pair") || has("insufficient"))
        return "the adapter would not let this computer in: it has to pair first.\n"
               "Open the adapter's Low Energy pairing window (L on its console, or\n"
               "Command+Ctrl+M on a keyboard connected to the adapter) and connect\n"
               "again within 2 minutes";
    if (has("unsupported") || has("no bluetooth"))
        return "this computer's Bluetooth can't do Bluetooth Low Energy (or it has no\n"
               "Bluetooth).  Use the adapter's Classic (serial port) pairing window and\n"
               "its Bluetooth serial port, or the USB cable.  F3 chooses another connection";
    if (has("turned off") || has("powered off")) return "Bluetooth is off on this computer";
    return text;
}

std::string BleSerial::_explain(const std::exception& e) {
    // Both are the Bluetooth stack's words, shown inside the program's own.
    const std::string kind = visible(ble_error_kind(e));
    std::string text = visible(e.what());
    if (text.empty()) text = kind;
    // Built before the text is replaced below, so the stack's own words still reach the user.
    const std::string tail = "\n(Bluetooth said: " + kind + ": " + text + ")";
    if (auto* u = dynamic_cast<const BluetoothUnavailable*>(&e)) {
        switch (u->reason()) {
            case UnavailableReason::unsupported: text = "unsupported"; break;
            // These words are keys that _explain_text looks for: "turned off" selects the
            // "Bluetooth is off" message whatever the stack called it.
            case UnavailableReason::powered_off: text = "turned off"; break;
            case UnavailableReason::unauthorized: text = "unauthorized"; break;
            default: break;
        }
    }
    return _explain_text(text) + tail;
}

}  // namespace velkor
