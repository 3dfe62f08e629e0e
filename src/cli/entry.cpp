#include "cli/entry.h"

#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/notices.h"
#include "core/connections.h"
#include "core/constants.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/open_port.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/ble_link.h"

namespace velkor {

EntrySteps::EntrySteps()
    : notices_text([] { return velkor::notices_text(); }),
      run_ports(velkor::run_ports),
      load_config(velkor::load_config),
      save_config(velkor::save_config),
      choose_port([](const Settings& cfg, bool always_ask) { return velkor::choose_port(cfg, always_ask); }),
      check_update_package(velkor::check_update_package),
      check_macro_file(velkor::check_macro_file),
      open_port([](const std::string& name, double wait) { return velkor::open_port(name, wait); }),
      stdin_is_terminal(velkor::stdin_is_terminal),
      remembered_name(velkor::remembered_name),
      run_update(velkor::run_update),
      run_type(velkor::run_type),
      run_macros_save(velkor::run_macros_save),
      run_macros_load(velkor::run_macros_load),
      run_console(velkor::run_console) {}

namespace {

constexpr double OPEN_WAIT = 10.0;
constexpr const char* CONSOLE_NEEDS_TERMINAL =
    "The console needs a terminal; to send a file to the adapter, use: Velkor-Console type FILE";

bool needs_file(const std::string& command) {
    return command == "type" || command == "macros-save" || command == "macros-load";
}

// Everything after the settings are loaded: choose the connection, check the
// package or macro file (or, for the console, the terminal), open the
// connection (with one second chance at a terminal), remember it, then run
// the command or the console. The port stays local: after a failure it is
// dropped without a close as the error leaves.
int connect_and_run(const CommandLine& cl, Settings& cfg, const EntrySteps& s) {
    std::string name = cl.port ? *cl.port : s.choose_port(cfg, cl.choose);

    std::optional<Package> package;
    if (cl.command == "update") package = s.check_update_package(cl.file);
    if (cl.command == "macros-load") s.check_macro_file(*cl.file);
    // The console reads its keys from the terminal on standard input (the
    // Windows console reads the console window's keys instead): without one
    // there is nothing to connect for.
    if (cl.command == "console" && !WINDOWS && !s.stdin_is_terminal()) throw UserError(CONSOLE_NEEDS_TERMINAL);

    PortPtr ser;
    std::optional<std::string> first_failure;
    try {
        ser = s.open_port(name, OPEN_WAIT);
    } catch (const UserError& e) {
        if (cl.port || !s.stdin_is_terminal()) throw;
        first_failure = e.what();
    }
    if (first_failure) {
        print_line(*first_failure);
        print_line("Choose another connection (Ctrl+C quits):");
        name = s.choose_port(cfg, true);
        ser = s.open_port(name, OPEN_WAIT);
    }
    // Ctrl+C during an open that nothing interrupts (the device's own open
    // call) is still the user's wish to stop connecting.
    check_interrupt();

    const std::string remembered = s.remembered_name(name, *ser);
    if (!cfg.is_object()) cfg = Settings::object();
    cfg["port"] = remembered;
    s.save_config(cfg);

    if (cl.command == "console") {
        s.run_console(remembered, ser);
        return 0;
    }
    if (cl.command == "update") {
        PortPtr back = s.run_update(ser, remembered, package, cl.verbose, cfg);
        if (back) back->close();
        return 0;
    }
    // A load that the adapter stopped answering part way is no success,
    // whatever its lines say: a script must be able to tell.
    bool done = true;
    if (cl.command == "type") {
        s.run_type(*ser, *cl.file);
    } else if (cl.command == "macros-save") {
        s.run_macros_save(*ser, *cl.file);
    } else if (cl.command == "macros-load") {
        done = s.run_macros_load(*ser, *cl.file, cl.clear);
    }
    ser->close();
    return done ? 0 : 1;
}

}  // namespace

int entry_main(int argc, const char* const* argv) { return entry_main(argc, argv, EntrySteps()); }

int entry_main(int argc, const char* const* argv, const EntrySteps& s) {
    const CommandLine cl = parse_command_line(argc, argv);
    prepare_console();

    if (cl.notices) {
        write_stdout(s.notices_text());
        check_interrupt();
        return 0;
    }
    if (cl.command == "ports") {
        // Outside the handler below: nothing that `ports` raises is expected.
        const int status = s.run_ports(cl.verbose);
        check_interrupt();
        return status;
    }

    if (cl.update_url) set_env("VELKOR_UPDATE_URL", *cl.update_url);
    if (needs_file(cl.command) && !cl.file) usage_error(cl.command + " needs a file");

    Settings cfg = s.load_config();
    // Ctrl+C that came while nothing was waiting still ends the run here, as
    // an interrupt before the connection is chosen.
    check_interrupt();

    try {
        return connect_and_run(cl, cfg, s);
    } catch (const UserError& e) {
        print_line(e.what());
        return 1;
    } catch (const Interrupted&) {
        print_line();
        return 1;
    }
}

}  // namespace velkor
