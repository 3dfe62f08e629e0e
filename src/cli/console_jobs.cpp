// The console's function-key jobs that borrow the port or feed the worker:
// F3 another connection, F5 firmware, F6 a typed file, F7 and F8 macros.
#include <filesystem>
#include <functional>
#include <tuple>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/console_impl.h"
#include "cli/file_picker.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"
#include "core/port_control.h"
#include "core/user_files.h"
#include "core/settings.h"
#include "firmware/catalog.h"
#include "firmware/choose.h"
#include "firmware/install.h"
#include "firmware/report.h"
#include "core/ble_link.h"
#include "macros/macros.h"

namespace velkor {

namespace {

constexpr double F3_TAKE_WAIT = 15.0;
constexpr double F3_OPEN_WAIT = 10.0;
constexpr double JOB_WRITE_TIMEOUT = 30.0;

const char* const BUSY = "[the connection is busy - try again in a moment]";

void lost_during_update(const std::string& why) {
    say("Connection lost during the update (" + why + ").  The adapter keeps its current");
    say("firmware unless it said it was installing.");
}

void lost_during_update(const LinkLostAfterPackage& e) { say(lost_after_package(e.what())); }

// Clears `hold` when a job that borrowed the port ends, however it ends.
class HoldRelease {
public:
    explicit HoldRelease(Event& hold) : hold_(hold) {}
    ~HoldRelease() { hold_.clear(); }
    HoldRelease(const HoldRelease&) = delete;
    HoldRelease& operator=(const HoldRelease&) = delete;

private:
    Event& hold_;
};

// Ctrl+C cut a job's wait short (one of F5's waits on the network, F6's file).
struct WaitCancelled {};

// Runs a job's wait with Ctrl+C as the interrupt, which the console's raw
// mode otherwise turns into a key for the adapter.
void cancellable_wait(Keyboard& kbd, const std::function<void()>& wait) {
    try {
        CtrlCInterrupts ctrl_c(kbd);
        wait();
    } catch (const Interrupted&) {
        // A termination signal ends the program, not just the wait.
        if (termination_signal()) throw;
        throw WaitCancelled{};
    }
    // Ctrl+C as the wait ended still counts: it must not be left for the
    // next question to end the console with.
    if (!termination_signal() && take_interrupt()) throw WaitCancelled{};
}

// From F5's "checking" line until its first question Ctrl+C is the
// interrupt: the user may take the update back while the adapter is asked
// for its version and the catalog comes down, and a Ctrl+C meant for that
// must never reach the adapter as a key.
class UntilTheFirstQuestion {
public:
    explicit UntilTheFirstQuestion(Keyboard& kbd) { on_.emplace(kbd); }
    ~UntilTheFirstQuestion() {
        if (!on_) return;
        on_.reset();
        // The job ended without a question (an error it reported): a Ctrl+C
        // that came as it ended has done its part.
        if (!termination_signal()) take_interrupt();
    }
    UntilTheFirstQuestion(const UntilTheFirstQuestion&) = delete;
    UntilTheFirstQuestion& operator=(const UntilTheFirstQuestion&) = delete;

    // Before a question: Ctrl+C goes back to being a key, and one that came
    // just before the question cancels the job instead of its answer.
    void end() {
        if (!on_) return;
        on_.reset();
        if (!termination_signal() && take_interrupt()) throw WaitCancelled{};
    }

private:
    std::optional<CtrlCInterrupts> on_;
};

// Reads F6's file. A named pipe or a device may keep it waiting (for a
// writer, for more): Ctrl+C gives the file up.
Bytes read_typed_file(Keyboard& kbd, const std::string& path) {
    Bytes data;
    try {
        cancellable_wait(kbd, [&] { data = read_file_for_user(path, TEXT_FILE); });
    } catch (const WaitCancelled&) {
        throw UserError("Can't read " + path + ": stopped by Ctrl+C");
    }
    return data;
}

std::string folder_of(const std::string& path) {
    return path_text(std::filesystem::absolute(native_path(path)).parent_path());
}

std::string base_name(const std::string& path) { return path_text(native_path(path).filename()); }

}  // namespace

void Console::choose_connection(Keyboard& kbd) {
    say("[F3: choose another connection]");
    if (!_take_port(F3_TAKE_WAIT)) {
        say(BUSY);
        return;
    }
    HoldRelease release(hold);

    const std::vector<ConnectionChoice> ports = choices();
    if (ports.empty()) {
        say("[" + std::string(NO_PORTS) + "]");
        return;
    }
    const std::string current = port_name.load();
    std::optional<std::string> answer;
    try {
        answer = ask_port(
            ports, [&kbd](const std::string& prompt) { return kbd.line(prompt); }, current,
            [](const std::string& line) { say(line); });
    } catch (const UserError&) {
        answer.reset();  // the input ended: no answer
    }
    if (!answer || *answer == current) {
        say("[staying on " + visible(current) + "]");
        return;
    }

    const std::string old_name = current;
    PortPtr old = ser.exchange(nullptr);
    // A file being typed was meant for the connection that is going away.
    say_stopped_for("F3", mark_down());
    close_port_now(old, CLOSE_PORT_WAIT, start_thread);

    PortPtr fresh;
    try {
        fresh = opener(*answer, F3_OPEN_WAIT, false);
    } catch (const UserError& e) {
        say(e.what());
        say("[going back to " + visible(old_name) + "]");
        return;
    }
    set_write_timeout(*fresh, CONSOLE_WRITE_TIMEOUT);
    const std::string name = remembered_name(*answer, *fresh);
    port_name.store(name);
    attach(fresh);

    Settings cfg = load_config();
    cfg["port"] = name;
    save_config(cfg);
    say("[connected to " + visible(name) + " - remembered for next time]");
}

void Console::update(Keyboard& kbd) {
    if (!connected.is_set()) {
        say("[not connected - the update can start once the adapter is back]");
        return;
    }
    if (!_take_port()) {
        say(BUSY);
        return;
    }
    HoldRelease release(hold);
    PortPtr port = ser.load();
    if (!port) {
        // Lost between the test and the borrowing.
        say("[not connected - the update can start once the adapter is back]");
        return;
    }
    say("[F5: checking for new firmware...]");
    stop_typing_for("F5");
    std::optional<Package> package;
    // From the first question on, Ctrl+C is what it is at every job's
    // question: it ends the console.
    bool asked = false;
    try {
        UntilTheFirstQuestion checking(kbd);
        Settings cfg = load_config();
        // The catalog comes down while the adapter is asked for its version.
        std::function<CatalogResult()> catalog = start_catalog_fetch(cfg, start_thread);

        std::optional<std::string> version;
        std::optional<long long> mhz;
        try {
            std::tie(version, mhz) = adapter_info(*port);
        } catch (const UserError& e) {
            say(e.what());
            return;
        }

        const UserDialog dialog{
            [&kbd, &checking, &asked](const std::string& prompt) {
                checking.end();
                asked = true;
                return kbd.line(prompt);
            },
            [&kbd, &checking, &asked](const std::string& title, const std::vector<PatternPair>& patterns,
                                      const std::optional<std::string>& start, bool only_listed) {
                checking.end();
                asked = true;
                return pick_file(kbd, title, patterns, start, only_listed);
            },
            [&kbd](const std::function<void()>& wait) { cancellable_wait(kbd, wait); }};
        try {
            package = choose_firmware(dialog, cfg, version, mhz, catalog);
        } catch (const UserError& e) {
            say("[" + std::string(e.what()) + "]");
            return;
        }
    } catch (const WaitCancelled&) {
        package.reset();
    } catch (const Interrupted&) {
        // A termination signal ends the program, not just the check.
        if (termination_signal() || asked) throw;
        package.reset();
    }
    if (!package) {
        say("[no update]");
        return;
    }

    set_write_timeout(*port, JOB_WRITE_TIMEOUT);
    PortPtr back;
    try {
        back = install_firmware(port, port_name.load(), *package);
    } catch (const UserError& e) {
        say(e.what());
        back = port;
    } catch (const LinkLostAfterPackage& e) {
        lost_during_update(e);
    } catch (const PortError& e) {
        lost_during_update(e.what());
    } catch (const std::system_error& e) {
        lost_during_update(e.what());
    }
    if (back) {
        set_write_timeout(*back, CONSOLE_WRITE_TIMEOUT);
        ser.store(back);
    } else {
        // The worker reopens the connection once `hold` is cleared.
        ser.store(nullptr);
        mark_down();
        say("[waiting for the adapter; F10 quits]");
    }
}

void Console::type_file(Keyboard& kbd) {
    const char* const not_connected = "[not connected - a file can be typed once the adapter is back]";
    if (!connected.is_set()) {
        say(not_connected);
        return;
    }
    std::optional<std::string> path;
    hold.set();  // pause the adapter's output while the dialog is open
    {
        HoldRelease release(hold);
        path = pick_file(kbd, "Type a text file on the Apple II",
                         {{"Text", "*.txt *.bas *.s *.asm"}, {"All files", "*"}});
    }
    if (!path) {
        say("[cancelled]");
        return;
    }
    Bytes data;
    try {
        data = read_typed_file(kbd, *path);
        check_type_size(ser.load().get(), data);
    } catch (const UserError& e) {
        say(e.what());
        return;
    }
    // The link may have gone while the dialog was open: the file's bytes
    // must never reach an adapter that did not get the start sequence first.
    if (!connected.is_set()) {
        say(not_connected);
        return;
    }
    unsigned long outage = 0;
    unsigned long file = 0;
    {
        std::lock_guard<std::mutex> lock(bulk_lock);
        // Checked again under the lock: a loss from here on counts an
        // outage, which the end of this job sees.
        if (connected.is_set()) {
            outage = outages;
            // From its first note on, a lost link that cuts the file short says so.
            file = ++typed_files;
            typing = TypedFile{base_name(*path), data.size(), 0, file};
        }
    }
    if (!file) {
        say(not_connected);
        return;
    }
    say("[typing " + visible(base_name(*path)) + ": " + std::to_string(data.size()) +
        " characters - End stops it]");
    send(Bytes(TYPING_START));
    sleep_seconds(TYPING_START_PAUSE);
    std::lock_guard<std::mutex> lock(bulk_lock);
    // Lost meanwhile: the start sequence went with the link, so does the file.
    if (outages != outage || !typing || typing->id != file) return;
    bulk = std::move(data);
    if (bulk.empty()) typing.reset();  // nothing to cut short
}

void Console::macros(Keyboard& kbd, bool load) {
    const char* const not_connected = "[not connected - macros can be loaded or saved once the adapter is back]";
    if (!connected.is_set()) {
        say(not_connected);
        return;
    }
    if (!_take_port()) {
        say(BUSY);
        return;
    }
    HoldRelease release(hold);
    PortPtr port = ser.load();
    if (!port) {
        // Lost between the test and the borrowing.
        say(not_connected);
        return;
    }

    Settings cfg = load_config();
    const std::optional<std::string> start = setting_text(cfg, "macro_dir");
    const std::optional<std::string> path =
        load ? pick_file(kbd, "Load macros", {{"Macro files", "*.txt"}, {"All files", "*"}}, start)
             : pick_save_file(kbd, "Save macros", "apple2_macros.txt", start);
    if (!path) {
        say("[cancelled]");
        return;
    }
    cfg["macro_dir"] = folder_of(*path);
    save_config(cfg);

    set_write_timeout(*port, JOB_WRITE_TIMEOUT);
    try {
        try {
            if (load) {
                read_macro_file(*path);
                std::string answer = kbd.line("Delete all the adapter's other macros first? (y/N): ");
                const bool clear = ascii_lower(strip(answer)).starts_with("y");
                stop_typing_for("F7");
                load_macros(*port, *path, clear);
            } else {
                stop_typing_for("F8");
                save_macros(*port, *path);
            }
        } catch (const UserError& e) {
            say(e.what());
        } catch (const PortError& e) {
            say("[connection lost (" + std::string(e.what()) + ")]");
        } catch (const std::system_error& e) {
            say("[connection lost (" + std::string(e.what()) + ")]");
        }
    } catch (...) {
        if (PortPtr p = ser.load()) {
            try {
                set_write_timeout(*p, CONSOLE_WRITE_TIMEOUT);
            } catch (...) {
            }
        }
        throw;
    }
    if (PortPtr p = ser.load()) set_write_timeout(*p, CONSOLE_WRITE_TIMEOUT);
}

}  // namespace velkor
