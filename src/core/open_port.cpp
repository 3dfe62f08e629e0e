#include "core/open_port.h"

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/connections.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/open_port_detail.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/serial_port.h"
#include "core/ble_link.h"

namespace velkor {

namespace {

constexpr double RETRY_PAUSE = 2.0;

// Runs one step of an attempt. The port error and the system's errors mean
// "this attempt failed" and land in `error`; anything else (an unknown URL
// form, missing Low Energy support, Ctrl+C) is the caller's at once.
template <class Step>
auto guarded(Step step, std::optional<std::string>& error) -> decltype(step()) {
    try {
        return step();
    } catch (const PortError& e) {
        error = e.what();
    } catch (const std::system_error& e) {
        error = e.what();
    }
    return {};
}

// The "Connecting to ..." line for a serial name. Listing the connections
// can fail like an attempt can.
std::string connecting_line(const std::string& name, const OpenSteps& steps) {
    std::string kind;
    for (const ConnectionChoice& c : steps.list()) {
        if (c.name == name) {
            kind = c.text;
            break;
        }
    }
    return "Connecting to " + visible(name) +
           (kind.find("Bluetooth") != std::string::npos ? " (Bluetooth can take a few seconds)..." : "...");
}

void raise_dtr(Port& port) {
    // A port without the line, or one that refuses it, works without it.
    try {
        port.set_dtr(true);
    } catch (const PortError&) {
    } catch (const std::system_error&) {
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

OpenSteps default_open_steps() {
    OpenSteps s;
    s.serial = [](const std::string& name) { return open_serial(name, 0.05, 30.0); };
    s.ble = [](const std::string& name, bool quiet) { return open_ble_port(name, quiet); };
    s.list = [] { return list_ports(); };
    s.hint = [](const std::string& name, const std::string& text) { return port_in_use_hint(name, text); };
    return s;
}

PortPtr open_port(const std::string& name, double wait, bool quiet) {
    return open_port(name, wait, quiet, default_open_steps());
}

PortPtr open_port(const std::string& name, double wait, bool quiet, const OpenSteps& steps) {
    const double end = mono_now() + wait;
    const bool ble = is_ble(name);
    const bool show_line = !quiet && !name.starts_with("socket:") && !name.starts_with("loop:");
    bool first = true;

    for (;;) {
        std::optional<std::string> error;
        if (first && show_line) {
            std::string line = ble ? std::string("Looking for the adapter over Bluetooth Low Energy...")
                                   : guarded([&] { return connecting_line(name, steps); }, error);
            // Printed outside the guard: a broken standard output is no reason to retry.
            if (!error) say(line);
        }
        if (!error) {
            first = false;
            if (ble) {
                std::shared_ptr<BleLinkPort> port = guarded([&] { return steps.ble(name, quiet); }, error);
                if (!error) {
                    if (!quiet)
                        say("Connected over Bluetooth Low Energy (" + visible(port->identifier()) + ", " + port->mode() +
                            ").");
                    return port;
                }
            } else {
                PortPtr port = guarded([&] { return steps.serial(name); }, error);
                if (!error) {
                    raise_dtr(*port);
                    return port;
                }
            }
        }
        // Written so that a wait that is no number gives up too.
        if (!(mono_now() < end))
            throw UserError("Can't open " + visible(name) + ": " + *error + steps.hint(name, *error));
        sleep_seconds(RETRY_PAUSE);
    }
}

std::string port_in_use_hint(const std::string& name, const std::string& error_text) {
    return port_in_use_hint(name, error_text, WINDOWS, [&name] { return port_holders(name); });
}

std::string port_in_use_hint(const std::string& name, const std::string& error_text, bool windows,
                             const std::function<PortHolders()>& holders) {
    // Windows says "Access is denied"; a POSIX device that another program
    // has locked is refused in our own words.
    const bool held = windows ? ascii_lower(error_text).find("denied") != std::string::npos
                              : error_text.find(PORT_IN_USE) != std::string::npos;
    if (!held) return "";
    const PortHolders holding = holders();
    const std::vector<CopyEntry>& found = holding.copies;
    if (!found.empty()) {
        std::string ids;
        std::string kill_ids;
        for (const CopyEntry& c : found) {
            if (!ids.empty()) ids += ", ";
            ids += std::to_string(c.pid);
            kill_ids += " " + std::to_string(c.pid);
        }
        return "\n\n" + visible(name) + " is still held by another copy of this program (process " + ids +
               ", " + visible(found.front().exe) + ").\nClose that copy, or end it " +
               (windows ? std::string("in Task Manager (Details tab)") : "(kill" + kill_ids + ")") +
               ", then try again.";
    }
    // Only a copy of this program is offered for ending: another program may
    // be in the middle of something that is the user's business.
    if (!holding.others.empty()) {
        std::string which;
        for (const CopyEntry& p : holding.others) {
            if (!which.empty()) which += "; ";
            which += "process " + std::to_string(p.pid) + ", " + visible(p.exe);
        }
        return "\n\n" + visible(name) + " is held by another program (" + which +
               ").\nClose that program, then try again.";
    }
    if (!windows)
        return "\n\n" + visible(name) + " is open in another program (a terminal such as screen or minicom?).\n"
               "Close that program, then try again.";
    return "\n\n" + visible(name) +
           " is open in another program (a terminal such as PuTTY?), or Windows\n"
           "has not finished letting go of it after the last program closed.  Wait a\n"
           "few seconds and try again.  If it stays like this, turn Bluetooth off and on\n"
           "(Settings > Bluetooth & devices) and try again.";
}

std::vector<CopyEntry> other_copies() {
    const std::optional<ProcessSnapshot> snapshot = _process_snapshot();
    if (!snapshot) return {};
    return _copies_in(*snapshot, own_exe_name());
}

std::string own_exe_name() {
    // A renamed copy is still this program: its own file name counts as much
    // as the usual one.
    const std::optional<std::filesystem::path> exe = executable_path();
    return exe ? ascii_lower(exe->filename().string()) : std::string();
}

std::vector<CopyEntry> _copies_in(const ProcessSnapshot& snapshot, const std::string& mine) {
    // This process and its parent; whatever either of them started is not
    // another copy (a launcher's children, our own children).
    std::set<std::uint32_t> us{snapshot.self};
    for (const ProcessRecord& p : snapshot.processes) {
        if (p.pid == snapshot.self) {
            us.insert(p.parent);
            break;
        }
    }
    std::vector<CopyEntry> found;
    for (const ProcessRecord& p : snapshot.processes) {
        if (us.count(p.pid) || us.count(p.parent)) continue;
        if (_is_copy(p.exe, mine)) found.push_back({p.pid, p.exe});
    }
    return found;
}

bool _is_copy(const std::string& exe, const std::string& mine) {
    const std::string low = ascii_lower(exe);
    return low.starts_with("velkor-console") || (!mine.empty() && low == mine);
}

}  // namespace velkor
