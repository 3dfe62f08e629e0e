// The entry point.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/port.h"
#include "core/settings.h"
#include "firmware/version.h"

namespace velkor {

// What the entry point does beyond parsing, one replaceable function per step.
// A default-made EntrySteps holds the program's own functions; tests put their
// own in to watch the order of the steps and what each is given.
struct EntrySteps {
    EntrySteps();

    std::function<std::string()> notices_text;
    std::function<int(bool verbose)> run_ports;
    std::function<Settings()> load_config;
    std::function<void(const Settings&)> save_config;
    std::function<std::string(const Settings&, bool always_ask)> choose_port;
    std::function<std::optional<Package>(const std::optional<std::string>& file)> check_update_package;
    std::function<void(const std::string& file)> check_macro_file;
    std::function<PortPtr(const std::string& name, double wait)> open_port;
    std::function<bool()> stdin_is_terminal;
    std::function<std::string(const std::string& name, const Port& ser)> remembered_name;
    std::function<PortPtr(const PortPtr& ser, const std::string& port_name, const std::optional<Package>& package,
                          bool verbose, Settings& cfg)>
        run_update;
    std::function<void(Port& ser, const std::string& file)> run_type;
    std::function<void(Port& ser, const std::string& file)> run_macros_save;
    std::function<bool(Port& ser, const std::string& file, bool clear)> run_macros_load;
    std::function<void(const std::string& port_name, const PortPtr& ser)> run_console;
};

// Parses the command line and runs the command or the console; returns the
// status (0 or 1) or ends the run through an ExitRequest.
int entry_main(int argc, const char* const* argv);
int entry_main(int argc, const char* const* argv, const EntrySteps& steps);

}  // namespace velkor
