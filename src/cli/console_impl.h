// The interactive console: the main thread reads keys and runs the function
// keys' jobs; one worker thread owns the port.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/keyboard.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/connections.h"
#include "core/event.h"
#include "core/port.h"
#include "core/thread_start.h"

namespace velkor {

inline const Bytes KEEP_ALIVE = "\xff";
inline constexpr double KEEP_ALIVE_EVERY = 1.0;
inline constexpr double KEEP_ALIVE_TIMEOUT = 3.0;
inline constexpr double CONSOLE_WRITE_TIMEOUT = 10.0;
inline constexpr long KEY_ROOM = 4096;
inline constexpr size_t FILE_PIECE = 256;

// The End key as terminals send it, and Ctrl+]: each stops a file being typed.
inline const std::vector<Bytes> END_KEYS = {"\x1b[4~", "\x1b[F", "\x1bOF", "\x1d"};

// The console's help; {ver} and {copyright} filled in, with its leading and
// trailing line feeds.
std::string help_text();

// A value that threads read and replace whole.
template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T v) : value_(std::move(v)) {}
    T load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void store(T v) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(v);
    }
    T exchange(T v) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(value_, v);
        return v;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// First in, first out, for typed bytes: the main thread puts, the worker takes.
class KeyQueue {
public:
    void put(Bytes data);
    std::optional<Bytes> try_get();
    void clear();
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<Bytes> items_;
};

class Console : public std::enable_shared_from_this<Console> {
public:
    // Opens a connection by name: (name, wait, quiet).
    using Opener = std::function<PortPtr(const std::string&, double, bool)>;

    explicit Console(std::string port_name);

    Shared<std::string> port_name;
    Shared<PortPtr> ser;
    std::atomic<bool> running{true};
    KeyQueue keys;
    Bytes bulk;
    std::mutex bulk_lock;
    Event connected;
    Event hold;
    Event parked;
    std::atomic<bool> dropped_said{false};
    std::optional<std::string> last_retry_error;  // the worker's, and F3's while parked
    double last_write;                            // the worker's own

    // The file F6 types, from its start sequence until its last piece went
    // out (under bulk_lock): a lost link that cuts it short says how much of
    // it went out. `id` tells one file from the next.
    struct TypedFile {
        std::string name;
        size_t size = 0;
        size_t sent = 0;
        unsigned long id = 0;
    };
    std::optional<TypedFile> typing;
    unsigned long typed_files = 0;

    // Counts the outages (under bulk_lock), so F6 can tell whether the link
    // it queued its start sequence on is still the one that takes the file.
    unsigned long outages = 0;
    // Set by the worker thread as it returns; whether it was started at all
    // (the main thread's own).
    Event stopped;
    bool worker_started = false;
    // What ended the worker other than F10 (standard output refusing its
    // text): the key loop ends the console with it.
    Shared<std::exception_ptr> failure;

    // Seams: how connections are opened and listed, and the time by which
    // the worker spaces its keep-alive bytes (set before the worker starts).
    Opener opener;
    std::function<std::vector<ConnectionChoice>()> choices;
    const Clock* clock = &steady_clock_source();
    // How long F10 waits for the worker to stop, and whether a worker that
    // did not stop ends the process (tests keep their process and wait longer).
    double stop_wait = 0.5;
    bool exit_when_stuck = true;
    // How the console starts its threads (the worker, the port closes and
    // the catalog fetch): detached; tests keep them to see them end.
    ThreadStarter start_thread = start_detached;

    void _lost(const std::string& why = "");
    void _write_some();
    // One pass of the worker (true: go on; false: `running` was cleared).
    bool _pass();
    void _worker();
    void _window_closed();
    bool _take_port(double wait = 3.0);
    void send(const Bytes& data);

    // Runs the console until F10; the keyboard reads standard input.
    void run(const PortPtr& ser);
    void run(const PortPtr& ser, Keyboard& kbd);
    // The start of run without the key loop: takes the port, says the help
    // and starts the worker.
    void start(const PortPtr& ser);
    // The key loop's action for one key; false for F10.
    bool handle_key(const KeyEvent& key, Keyboard& kbd);
    // Stops the worker and closes the port as F10 does (ends the process
    // when the worker is stuck and `may_exit`); true when the worker stopped.
    // Ctrl+C meanwhile changes nothing: the console is already leaving.
    bool shutdown(bool may_exit = true);
    // Stops the worker and closes the port without a word, for a console
    // that ends on an error.
    void stop_quietly();

    void counts();
    void update(Keyboard& kbd);
    void choose_connection(Keyboard& kbd);
    void macros(Keyboard& kbd, bool load);
    void type_file(Keyboard& kbd);

private:
    void reconnect();
    void empty_bulk();
    // The link is down: `connected` cleared, and the file being typed goes
    // with it (counted as an outage). The port itself is the caller's to take.
    // Returns the F6 file that this cut short, if any.
    std::optional<TypedFile> mark_down();
    // The console's line for a file that a lost link cut short.
    void say_cut_short(const std::optional<TypedFile>& file);
    // The console's line for a file that `job` ended before it took over.
    void say_stopped_for(const std::string& job, const std::optional<TypedFile>& file);
    // A job about to talk to the adapter ends a file being typed first, as
    // End does, and says so (the worker is parked: nothing of it is on its way).
    void stop_typing_for(const std::string& job);
    // `port` becomes the link; what was typed or failed for the old one is forgotten.
    void attach(const PortPtr& port);
};

}  // namespace velkor
