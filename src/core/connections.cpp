/*
 * Lists the connections the adapter may be on and settles on one. Each port is scored: 2 is likely
 * the adapter, 1 possibly, 0 unknown, and -1 is hidden unless the whole list is wanted. The scored
 * ports and the Low Energy entry are sorted best first, and choose_port takes the saved port or a
 * single likely one before it falls back on asking. The overloads with more parameters take the
 * platform, the lookups and the input from the caller, while the short ones fill in the real ones.
 */
#include "core/connections.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/port_listing.h"
#include "core/ble_link.h"

namespace velkor {

namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool starts_with_any(const std::string& s, const auto& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// A Classic Bluetooth serial port as Windows lists it: the address sits in the
// hardware id between "&" and "_"; all zeros means the port waits for others.
std::pair<int, std::string> describe_windows_bluetooth(
    const std::string& hwid, Platform platform, const std::function<std::string(const std::string&)>& bt_name) {
    // Matches upper-case hex digits only, so the hardware id must already be in upper case, as
    // describe_port passes it.
    static const boost::regex address_re("&([0-9A-F]{12})_");
    // An id without an address keeps the zeros and so counts as an incoming port too.
    std::string addr = "000000000000";
    boost::smatch m;
    if (boost::regex_search(hwid, m, address_re)) addr = m[1].str();
    if (addr == "000000000000") return {-1, "Bluetooth, incoming (not this one)"};

    std::string shown;
    // Puts a colon between the pairs of digits: 001122AABBCC is shown as 00:11:22:AA:BB:CC.
    for (size_t i = 0; i < addr.size(); i += 2) {
        if (i) shown += ':';
        shown += addr.substr(i, 2);
    }

    // The registry only exists on Windows, and a failed lookup just means "no name".
    std::string name;
    if (platform == Platform::Windows && bt_name) {
        try {
            name = bt_name(addr);
        } catch (const std::exception&) {
            name.clear();
        }
    }
    // A known name settles the matter before the address is looked at: a device with some other
    // name gets 0 even if its address starts with one of PICO_OUIS.
    if (!name.empty()) {
        if (starts_with_any(name, ADAPTER_NAMES)) return {2, "Bluetooth to " + name + " (" + shown + ")"};
        return {0, "Bluetooth to " + name + " (" + shown + ", not this adapter)"};
    }
    const std::string oui = addr.substr(0, 6);
    if (std::find(PICO_OUIS.begin(), PICO_OUIS.end(), oui) != PICO_OUIS.end())
        return {2, "Bluetooth to " + shown + " (a Pico W)"};
    return {0, "Bluetooth to " + shown};
}

// The number typed, when it is only digits and names an entry (1..count).
std::optional<size_t> entry_number(const std::string& answer, size_t count) {
    if (answer.empty()) return std::nullopt;
    size_t value = 0;
    for (char c : answer) {
        if (c < '0' || c > '9') return std::nullopt;
        // With count = 12, typing 130 gives 1, then 13, then 130 cut back to 13, which the range
        // check below refuses.
        value = value * 10 + static_cast<size_t>(c - '0');
        // Stop growing once past the range: a long number must not wrap around.
        if (value > count) value = count + 1;
    }
    // Zero is refused here, while leading zeros do no harm: "01" means entry 1.
    if (value < 1 || value > count) return std::nullopt;
    return value;
}

std::string pad_right(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

Platform current_platform() {
    if (WINDOWS) return Platform::Windows;
    if (MACOS) return Platform::MacOS;
    return Platform::Linux;
}

std::pair<int, std::string> describe_port(const PortInfo& p) {
    return describe_port(p, current_platform(), _windows_bt_name);
}

std::pair<int, std::string> describe_port(const PortInfo& p, Platform platform,
                                          const std::function<std::string(const std::string&)>& bt_name) {
    const std::string hwid = ascii_upper(p.hwid.value_or(""));
    const std::string desc = p.description.value_or("");

    // The USB ids are checked first because they tell more than the port's name. Both must be
    // present before they are read.
    if (p.vid && p.pid && *p.vid == USB_VID && *p.pid == USB_PID) {
        const std::string product = p.product.value_or("");
        // A missing product name still counts as the adapter, since the ids already match; only a
        // different name lowers the score to 1.
        if (product.empty() || contains(ascii_upper(product), "ADAPTER")) return {2, "USB cable"};
        return {1, "USB cable (a Raspberry Pi Pico)"};
    }

    if (contains(hwid, "BTHENUM") && contains(hwid, "00001101"))
        return describe_windows_bluetooth(hwid, platform, bt_name);

    const std::string lname = ascii_lower(p.device);
    // Only the letters are compared, so separators and numbers in the name do not matter:
    // "/dev/cu.Velkor-Adapter-2" becomes "devcuvelkoradapter" and matches.
    std::string letters;
    for (char c : lname)
        if (c >= 'a' && c <= 'z') letters.push_back(c);
    if (contains(letters, "velkoradapter")) return {2, "Bluetooth serial port (Classic)"};
    if (contains(lname, "rfcomm")) return {1, "Bluetooth (rfcomm)"};
    // macOS lists Bluetooth and debug ports that are never the adapter; a USB
    // device is kept even when the system gives it no description.
    if (platform == Platform::MacOS && (desc.empty() || desc == "n/a") && !contains(lname, "usb"))
        return {-1, "n/a"};
    return {0, desc};
}

ConnectionChoice ble_entry() { return ble_entry(current_platform(), ble_available()); }

ConnectionChoice ble_entry(Platform platform, bool ble_available) {
    if (ble_available) return {2, "ble", "Bluetooth Low Energy (finds the adapter itself)"};
    // On macOS the entry stays in the list at 0 even without support; elsewhere -1 hides it.
    // Picking it then ends in the error text of open_ble_port.
    return {platform == Platform::MacOS ? 0 : -1, "ble",
            "Bluetooth Low Energy (Low Energy support must be installed first)"};
}

std::vector<ConnectionChoice> list_ports(bool show_all) {
    return list_ports(enumerate_ports(), show_all, current_platform(), ble_available(), _windows_bt_name);
}

std::vector<ConnectionChoice> list_ports(const std::vector<PortInfo>& ports, bool show_all, Platform platform,
                                         bool ble_available,
                                         const std::function<std::string(const std::string&)>& bt_name) {
    std::vector<ConnectionChoice> out;
    for (const PortInfo& p : ports) {
        auto [score, text] = describe_port(p, platform, bt_name);
        if (score >= 0 || show_all) out.push_back({score, p.device, std::move(text)});
    }
    ConnectionChoice ble = ble_entry(platform, ble_available);
    if (ble.score >= 0 || show_all) out.push_back(std::move(ble));
    // Best score first, then by name, compared character by character, so COM10 comes before COM3.
    // The numbers in the question follow this order.
    std::stable_sort(out.begin(), out.end(), [](const ConnectionChoice& a, const ConnectionChoice& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.name < b.name;
    });
    return out;
}

std::vector<ConnectionChoice> connection_choices() { return list_ports(false); }

// Returns the name chosen, or nothing when the user keeps the current connection. The caller must
// handle the empty result whenever it passes a non-empty current name.
std::optional<std::string> ask_port(const std::vector<ConnectionChoice>& ports, const LineReader& ask,
                                    const std::optional<std::string>& current, const LinePrinter& out) {
    // Without a single connection there is nothing to answer.
    if (ports.empty()) throw UserError(std::string(NO_PORTS));
    const LinePrinter print = out ? out : LinePrinter([](const std::string& s) { print_line(s); });
    const bool has_current = current && !current->empty();

    print("Which connection is the adapter on?");
    for (size_t i = 0; i < ports.size(); ++i) {
        const ConnectionChoice& c = ports[i];
        // The current connection is marked as such even when it is also a likely one.
        std::string mark;
        if (current && c.name == *current)
            mark = "  <- now";
        else if (c.score == 2)
            mark = "  <- likely";
        print("  " + std::to_string(i + 1) + "  " + pad_right(visible(c.name), 16) + " " + visible(c.text) + mark);
    }

    const std::string prompt = "Number (1-" + std::to_string(ports.size()) +
                               (has_current ? ", Enter keeps the current one" : "") + "): ";
    // An answer that names no entry just brings the prompt again; the list is not printed a second
    // time.
    for (;;) {
        std::string answer;
        try {
            answer = strip(ask(prompt));
        } catch (const EndOfInput&) {
            throw UserError("No connection chosen");
        }
        // Without a current connection an empty answer falls through to entry_number, which
        // refuses it, and the question is repeated.
        if (answer.empty() && has_current) return std::nullopt;
        if (auto n = entry_number(answer, ports.size())) return ports[*n - 1].name;
    }
}

// The list leaves out ports scored -1, so a saved port that now scores -1 is not taken up again
// but chosen anew.
std::string choose_port(const Settings& cfg, bool always_ask) {
    // The list is taken first, whatever decides: the question needs it, and a
    // failing enumeration should fail here rather than later.
    return choose_port(cfg, always_ask, connection_choices(), stdin_line, ble_available());
}

std::string choose_port(const Settings& cfg, bool always_ask, const std::vector<ConnectionChoice>& ports,
                        const LineReader& ask, bool ble_available) {
    if (!always_ask) {
        const std::optional<std::string> last = setting_text(cfg, "port");
        if (last && !last->empty()) {
            // A Low Energy name may carry an identifier the list never shows.
            if (is_ble(*last) && ble_available) return *last;
            // Any other saved port counts only while it is listed. One that has been unplugged is
            // passed over, and the search for a single likely port follows.
            for (const ConnectionChoice& c : ports)
                if (c.name == *last) return *last;
        }
        // Only exactly one entry with score 2 is taken without asking. The Low Energy entry itself
        // scores 2 when available: alone it is chosen, but beside a USB cable that also scores 2
        // the count is 2 and the user is asked.
        const ConnectionChoice* sure = nullptr;
        int sure_count = 0;
        for (const ConnectionChoice& c : ports) {
            if (c.score == 2) {
                if (!sure) sure = &c;
                ++sure_count;
            }
        }
        if (sure_count == 1) return sure->name;
    }
    if (ports.empty()) throw UserError(std::string(NO_PORTS));
    // Without a current connection the question only ends with a choice.
    return *ask_port(ports, ask);
}

}  // namespace velkor
