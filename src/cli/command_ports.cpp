/*
 * Prints the connections the system lists, then what a Low Energy scan finds, then the paired
 * adapters where that list is asked for. The one-argument run_ports fills PortsSteps with the real
 * scan and pairing calls and hands over to the two-argument one, which does the printing. A failed
 * scan or pairing query leaves an empty list and the listing goes on, while an interrupt from
 * either is passed up.
 */
#include "cli/command_ports.h"

#include "cli/commands.h"
#include "core/ble_link.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/output.h"
#include "lowenergy/ble.h"

namespace velkor {

// Names and descriptions come from the system and from devices in range:
// each goes through visible() before it stands in a line.
std::string ports_line(const ConnectionChoice& c) {
    std::string name = visible(c.name);
    // Padding comes after visible(), so it counts the text as printed, in bytes: a 10-byte name
    // gets 6 spaces, one of 16 or more stays whole.
    if (name.size() < 16) name.append(16 - name.size(), ' ');
    return name + " " + visible(c.text) + (c.score == 2 ? "  <- likely the adapter" : "");
}

std::string scan_line(const ScanRecord& r, bool verbose) {
    std::string line = "  ble:" + visible(r.identifier) + "  " + visible(r.name);
    if (r.signal) line += ", signal " + std::to_string(*r.signal) + " dBm";
    if (r.is_adapter && verbose) line += "  <- the adapter";
    return line;
}

int run_ports(bool verbose) {
    PortsSteps steps;
    steps.scan = [](double seconds, bool everything) { return ble_scan(seconds, everything); };
    steps.paired = [] { return paired_adapters(15.0); };
    return run_ports(verbose, steps);
}

int run_ports(bool verbose, const PortsSteps& steps) {
    // Every connection, the hidden ones too: this is where the user looks
    // when the adapter is not offered.
    for (const ConnectionChoice& c : list_ports()) print_line(ports_line(c));
    if (!ble_available()) return 0;

    print_line(verbose ? "Looking for adapters over Bluetooth Low Energy (and listing every device seen)..."
                       : "Looking for adapters over Bluetooth Low Energy...");
    std::vector<ScanRecord> found;
    try {
        found = verbose ? steps.scan(6.0, true) : steps.scan(4.0, false);
    } catch (const Interrupted&) {
        // Rethrown ahead of the general handler, so an interrupt ends the command instead of being
        // reported as a failed scan.
        throw;
    } catch (const std::exception& e) {
        print_line("  (could not scan: " + explain_ble_error(e) + ")");
        found.clear();
    }
    bool adapter = false;
    for (const ScanRecord& r : found) {
        print_line(scan_line(r, verbose));
        // One adapter among the records is enough to hold back the hint at the end.
        adapter = adapter || r.is_adapter;
    }

    std::vector<std::pair<std::string, std::string>> paired;
    // steps.windows lets a caller take this path on other systems; otherwise paired stays empty
    // there.
    if (WINDOWS || steps.windows) {
        try {
            paired = steps.paired();
        } catch (const Interrupted&) {
            throw;
        } catch (const std::exception&) {
            // An unknown paired list is an empty one.
            paired.clear();
        }
    }
    for (const auto& [address, name] : paired)
        print_line("  ble:" + visible(address) + "  " + visible(name) +
                   "  (paired with this PC: the app connects to it even when it is not seen above)");

    if (!adapter && paired.empty()) {
        print_line("  no adapter found.  It does not show while a phone or computer is");
        print_line("  connected to it over Low Energy (Bluefruit Connect stays connected in");
        print_line("  the background: disconnect it there), or while its Bluetooth console");
        print_line("  is off.  `ports --verbose` lists every device seen.");
    }
    return 0;
}

}  // namespace velkor
