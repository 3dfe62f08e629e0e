// The console's worker, the link keeping and the key loop.
#include "cli/console.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "cli/console_impl.h"
#include "cli/notices.h"
#include "core/clock.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/open_port.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/port_control.h"
#include "core/replies.h"
#include "core/settings.h"
#include "core/ble_link.h"

namespace velkor {

namespace {

constexpr double PARK_POLL = 0.02;
constexpr int RETRY_STEPS = 20;
constexpr double RETRY_STEP = 0.1;
constexpr double KEY_POLL = 0.1;
constexpr double CLOSE_WAIT = 3.0;

void worker_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

std::string rstrip(std::string s) {
    while (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos)
        s.pop_back();
    return s;
}

std::string reason(const std::exception& e) { return error_kind_name(e) + ": " + e.what(); }

}  // namespace

std::string help_text() {
    static const std::string HELP =
        "\n"
        "--- Velkor Adapter console {ver} ---\n"
        "  {copyright}\n"
        "  F1  this help                F2  Bluetooth LE counts\n"
        "  F3  choose another connection (USB cable or Bluetooth)\n"
        "  F5  update the adapter's firmware\n"
        "  F6  type a text file         F7  load macros from a file\n"
        "  F8  save macros to a file    F9  third-party software notices\n"
        "  F10 quit\n"
        "  Everything else goes to the adapter: its commands end with Enter\n"
        "  (type ? and Enter there for the list).\n";
    return replace_all(replace_all(HELP, "{ver}", std::string(APP_VERSION)), "{copyright}",
                       std::string(COPYRIGHT));
}

// --- the key queue ---

void KeyQueue::put(Bytes data) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(data));
}

std::optional<Bytes> KeyQueue::try_get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Bytes out = std::move(items_.front());
    items_.pop_front();
    return out;
}

void KeyQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
}

bool KeyQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
}

// --- the console ---

Console::Console(std::string name)
    : port_name(std::move(name)),
      last_write(mono_now()),
      opener([](const std::string& n, double wait, bool quiet) { return open_port(n, wait, quiet); }),
      choices([] { return connection_choices(); }) {}

void Console::empty_bulk() {
    std::lock_guard<std::mutex> lock(bulk_lock);
    bulk.clear();
    typing.reset();  // stopped by the user, who knows
}

std::optional<Console::TypedFile> Console::mark_down() {
    connected.clear();
    std::lock_guard<std::mutex> lock(bulk_lock);
    bulk.clear();
    ++outages;
    return std::exchange(typing, std::nullopt);
}

void Console::say_cut_short(const std::optional<TypedFile>& file) {
    // The rest is not typed after reconnecting: without a word the user
    // might take the program on the Apple II for the whole of it.
    if (!file) return;
    say("[typing " + visible(file->name) + " cut short: " + std::to_string(file->sent) + " of " +
        std::to_string(file->size) + " characters went out before the link was lost]");
}

void Console::say_stopped_for(const std::string& job, const std::optional<TypedFile>& file) {
    if (!file) return;
    say("[typing " + visible(file->name) + " stopped for " + job + ": " + std::to_string(file->sent) + " of " +
        std::to_string(file->size) + " characters went out]");
}

void Console::stop_typing_for(const std::string& job) {
    // The job's first bytes take the adapter out of its typing mode: the
    // rest of the file would reach its command line, where every line is
    // read as a command.
    std::optional<TypedFile> file;
    {
        std::lock_guard<std::mutex> lock(bulk_lock);
        bulk.clear();
        file = std::exchange(typing, std::nullopt);
    }
    say_stopped_for(job, file);
}

void Console::attach(const PortPtr& port) {
    ser.store(port);
    keys.clear();  // typed for the link that went away
    dropped_said = false;
    last_retry_error.reset();
    connected.set();
}

void Console::_lost(const std::string& why) {
    const std::optional<TypedFile> cut = mark_down();
    std::string note = "\n[adapter not responding";
    if (!why.empty()) note += " (" + why + ")";
    note += " - waiting for it to come back; F10 quits]";
    say(note);
    say_cut_short(cut);
    PortPtr old = ser.exchange(nullptr);
    if (old) {
        try {
            old->close();
        } catch (...) {
        }
    }
}

void Console::_write_some() {
    PortPtr port = ser.load();
    if (!port) return;
    // Nothing typed, no file going out and no keep-alive due: nothing to ask
    // the port about.
    if (keys.empty() && clock->now() - last_write < KEEP_ALIVE_EVERY) {
        std::lock_guard<std::mutex> lock(bulk_lock);
        if (bulk.empty()) return;
    }
    long waiting = 0;
    try {
        waiting = static_cast<long>(port->out_waiting());
    } catch (...) {
        waiting = 0;
    }
    long room = KEY_ROOM - waiting;
    bool wrote = false;

    Bytes typed;
    while (static_cast<long>(typed.size()) < room) {
        auto next = keys.try_get();
        if (!next) break;
        typed += *next;
    }
    if (!typed.empty()) {
        port->write(typed);
        room -= static_cast<long>(typed.size());
        wrote = true;
    }
    if (room > 0) {
        Bytes piece;
        unsigned long file = 0;
        {
            std::lock_guard<std::mutex> lock(bulk_lock);
            size_t n = std::min(FILE_PIECE, static_cast<size_t>(room));
            piece = bulk.substr(0, n);
            bulk.erase(0, piece.size());
            if (typing) file = typing->id;
        }
        if (!piece.empty()) {
            const size_t went = port->write(piece);
            wrote = true;
            std::lock_guard<std::mutex> lock(bulk_lock);
            if (typing && typing->id == file) {
                typing->sent += went;
                if (bulk.empty()) typing.reset();  // all of it went out
            }
        }
    }

    const double now = clock->now();
    if (wrote) {
        last_write = now;
        return;
    }
    if (waiting == 0 && now - last_write >= KEEP_ALIVE_EVERY) {
        // Counted before the write, so a failed keep-alive still counts.
        last_write = now;
        set_write_timeout(*port, KEEP_ALIVE_TIMEOUT);
        try {
            port->write(KEEP_ALIVE);
        } catch (...) {
            try {
                set_write_timeout(*port, CONSOLE_WRITE_TIMEOUT);
            } catch (...) {
            }
            throw;
        }
        set_write_timeout(*port, CONSOLE_WRITE_TIMEOUT);
    }
}

void Console::reconnect() {
    const std::string name = port_name.load();
    PortPtr port;
    std::string failure;
    try {
        port = opener(name, 0.0, true);
        set_write_timeout(*port, CONSOLE_WRITE_TIMEOUT);
    } catch (const UserError& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        // The opener turns port and system failures into a UserError; anything
        // else is shown the same way rather than ending the worker.
        failure = reason(e);
    }
    if (!failure.empty() || !port) {
        if (port) {
            try {
                port->close();
            } catch (...) {
            }
        }
        if (failure.empty()) failure = "Can't open " + name;
        if (last_retry_error != failure) {
            last_retry_error = failure;
            say("[still trying: " + failure + "]");
        }
        for (int i = 0; i < RETRY_STEPS; ++i) {
            if (!running || hold.is_set()) break;
            worker_sleep(RETRY_STEP);
        }
        return;
    }
    attach(port);
    say("[connected again]");
}

bool Console::_pass() {
    if (!running) return false;
    if (hold.is_set()) {
        parked.set();
        worker_sleep(PARK_POLL);
        return true;
    }
    parked.clear();
    // A borrower that asked just now may have seen the old `parked`: look
    // again before touching the port.
    if (hold.is_set()) return true;
    PortPtr port = ser.load();
    if (!port) {
        reconnect();
        return true;
    }
    Bytes data;
    try {
        data = read_some(*port);
    } catch (const std::exception& e) {
        if (running && !hold.is_set()) _lost(reason(e));
        return true;
    }
    // Standard output refusing the text is no fault of the link: it leaves
    // this pass and ends the console (see _worker).
    if (!data.empty() && !hold.is_set()) relay_adapter_output(decode_utf8(data));
    try {
        _write_some();
    } catch (const std::exception& e) {
        if (running && !hold.is_set()) _lost(reason(e));
    }
    return true;
}

void Console::_worker() {
    try {
        while (_pass()) {
        }
    } catch (...) {
        // Whatever the worker cannot say or survive (a standard output that
        // is gone) goes to the key loop, which ends the program with it.
        failure.store(std::current_exception());
        running = false;
    }
    stopped.set();
}

void Console::_window_closed() {
    running = false;
    PortPtr port = ser.exchange(nullptr);
    close_port_now(port, CLOSE_PORT_WAIT, start_thread);
}

bool Console::_take_port(double wait) {
    hold.set();
    if (!parked.wait(wait)) {
        hold.clear();
        return false;
    }
    return true;
}

void Console::send(const Bytes& data) {
    if (connected.is_set()) {
        keys.put(data);
        return;
    }
    if (!dropped_said.exchange(true)) say("[not connected - typing is not sent until the adapter is back]");
}

// --- the key loop ---

void Console::start(const PortPtr& port) {
    set_write_timeout(*port, CONSOLE_WRITE_TIMEOUT);
    ser.store(port);
    connected.set();
    std::string help = help_text();
    help.erase(0, help.find_first_not_of('\n'));
    help.erase(help.find_last_not_of('\n') + 1);
    say(help);
    say("[connected to " + visible(port_name.load()) + "]");
    start_thread([self = shared_from_this()] { self->_worker(); });
    worker_started = true;
    on_window_close([self = shared_from_this()] { self->_window_closed(); });
}

void Console::counts() {
    PortPtr port = ser.load();
    if (auto* ble = dynamic_cast<BleLinkPort*>(port.get())) {
        std::string mode = ble->mode().empty() ? "notifications" : ble->mode();
        say("[app: received " + std::to_string(ble->rx_bytes()) + " bytes in " +
            std::to_string(ble->rx_notes()) + " " + mode + " since connecting]");
        return;
    }
    say("[F2 counts what arrives over Bluetooth Low Energy: not this connection]");
}

bool Console::handle_key(const KeyEvent& key, Keyboard& kbd) {
    if (const auto* fk = std::get_if<FunctionKey>(&key)) {
        if (*fk == F10) return false;
        if (*fk == F1) {
            say(rstrip(help_text()));
        } else if (*fk == F2) {
            counts();
        } else if (*fk == F3) {
            choose_connection(kbd);
        } else if (*fk == F5) {
            update(kbd);
        } else if (*fk == F6) {
            type_file(kbd);
        } else if (*fk == F7) {
            macros(kbd, true);
        } else if (*fk == F8) {
            macros(kbd, false);
        } else if (*fk == F9) {
            say(rstrip(notices_text()));
        }
        return true;
    }
    if (const auto* data = std::get_if<Bytes>(&key)) {
        if (std::find(END_KEYS.begin(), END_KEYS.end(), *data) != END_KEYS.end()) empty_bulk();
        send(*data);
    }
    return true;
}

bool Console::shutdown(bool may_exit) {
    running = false;
    std::exception_ptr unsaid;
    try {
        say("\n[closed]");
    } catch (...) {
        unsaid = std::current_exception();  // the port is closed all the same
    }
    if (!stopped.wait(stop_wait, false)) {
        // Stuck in a port call: the operating system takes the port back.
        if (may_exit && exit_when_stuck && !unsaid) {
            end_if_terminated();
            exit_now(0);
        }
        if (unsaid) std::rethrow_exception(unsaid);
        return false;
    }
    close_port_now(ser.load(), CLOSE_WAIT, start_thread);
    if (unsaid) std::rethrow_exception(unsaid);
    return true;
}

void Console::stop_quietly() {
    running = false;
    if (worker_started) stopped.wait(stop_wait, false);
    // Closing is safe while a stuck worker is still inside a port call.
    close_port_now(ser.exchange(nullptr), CLOSE_WAIT, start_thread);
}

void Console::run(const PortPtr& port) {
    Keyboard kbd;
    run(port, kbd);
}

void Console::run(const PortPtr& port, Keyboard& kbd) {
    // The console's port from the start, so that whatever ends the run closes it.
    ser.store(port);
    std::exception_ptr failed;
    {
        // Taken before the console shows anything: taking it drops what was
        // typed before, and a key typed once the console's first line shows
        // (a quick typist, a paste) must reach the adapter.
        KeyboardScope raw(kbd);
        // A settings file kept aside by a job is told about in lines that
        // read correctly in raw mode.
        SettingsPrinterScope settings_lines(say);
        try {
            // From here on Ctrl+C is a key for the adapter. One that came
            // before (while the connection was being opened) was meant for
            // the program: it ends the run as Ctrl+C while connecting does,
            // with nothing shown or sent.
            check_interrupt();
            start(port);
            for (;;) {
                if ((failed = failure.load())) break;
                // A termination signal that a job took and made its own
                // message of (an update it cancelled) still ends the program.
                if (termination_signal()) throw Interrupted();
                KeyEvent key;
                try {
                    key = kbd.get(KEY_POLL);
                } catch (const Interrupted&) {
                    if (termination_signal()) throw;
                    key = Bytes("\x03");  // Ctrl+C that came as a signal goes out as its byte
                }
                if (!handle_key(key, kbd)) break;
            }
        } catch (...) {
            failed = std::current_exception();
        }
    }
    if (failed) {
        // The terminal has its mode back; the port goes before the error
        // leaves through the exit path.
        stop_quietly();
        std::rethrow_exception(failed);
    }
    shutdown();
}

void run_console(const std::string& port_name, const PortPtr& ser) {
    auto console = std::make_shared<Console>(port_name);
    console->run(ser);
}

}  // namespace velkor
