// Finding, scoring and choosing the connection to the adapter.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/port_listing.h"
#include "core/settings.h"

namespace velkor {

// (score, name, text): 2 surely the adapter, 1 maybe, 0 another device,
// -1 never the adapter (hidden).
struct ConnectionChoice {
    int score = 0;
    std::string name;
    std::string text;
    bool operator==(const ConnectionChoice&) const = default;
};

// Which system the scoring rules follow; the real one by default, so the
// macOS and Windows rules can be tested anywhere.
enum class Platform { Linux, MacOS, Windows };
Platform current_platform();

// The Windows registry name of a paired Classic Bluetooth device ("" elsewhere).
std::string _windows_bt_name(const std::string& addr12);

std::pair<int, std::string> describe_port(const PortInfo& p);
std::pair<int, std::string> describe_port(const PortInfo& p, Platform platform,
                                          const std::function<std::string(const std::string&)>& bt_name);

ConnectionChoice ble_entry();
ConnectionChoice ble_entry(Platform platform, bool ble_available);

// Without `show_all`, entries scored below 0 are left out.
std::vector<ConnectionChoice> list_ports(bool show_all = true);
// The same over a given listing and platform.
std::vector<ConnectionChoice> list_ports(const std::vector<PortInfo>& ports, bool show_all,
                                         Platform platform, bool ble_available,
                                         const std::function<std::string(const std::string&)>& bt_name);

std::vector<ConnectionChoice> connection_choices();

// Shows a prompt and gives back the line typed, without its line end;
// throws EndOfInput at the end of input.
using LineReader = std::function<std::string(const std::string& prompt)>;
using LinePrinter = std::function<void(const std::string& line)>;

// The standard line input: prompt on stdout, one line from stdin.
std::string stdin_line(const std::string& prompt);

std::optional<std::string> ask_port(const std::vector<ConnectionChoice>& ports, const LineReader& ask,
                                    const std::optional<std::string>& current = std::nullopt,
                                    const LinePrinter& out = nullptr);

std::string choose_port(const Settings& cfg, bool always_ask = false);
// The same with the list and the reader given (tests).
std::string choose_port(const Settings& cfg, bool always_ask, const std::vector<ConnectionChoice>& ports,
                        const LineReader& ask, bool ble_available);

}  // namespace velkor
