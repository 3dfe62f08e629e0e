/*
 * Makes a Bluetooth Low Energy link behave like a blocking serial port. Coroutines on the
 * Bluetooth thread find the adapter, connect, subscribe and send, while callers work on two byte
 * buffers in Link under its one mutex and wait on its condition variable. Notifications append to
 * rx; write appends to out and wakes send_loop, which sends it piece by piece. The first failure
 * is kept as text in lost, and Link::check throws it to the caller. Opening ends with a look at
 * the greeting, because a matching name alone doesn't prove that it is the right product.
 */
#include "lowenergy/ble_serial.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"
#include "lowenergy/bluetooth_thread.h"

namespace velkor {

namespace {

// Link::check compares this with the monotonic clock to notice that the computer slept.
double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool cancelled(asio::cancellation_state cs) { return cs.cancelled() != asio::cancellation_type::none; }

// A flag of the Bluetooth thread that one coroutine waits on. Touched only there.
class AsyncEvent {
public:
    explicit AsyncEvent(asio::any_io_executor ex) : timer_(ex) {}
    void set() {
        flag_ = true;
        timer_.cancel();
    }
    void clear() { flag_ = false; }
    asio::awaitable<void> wait() {
        // The timer is only a means of waking: it never expires, and set() cancels it. The flag
        // decides, not the timer's error code, so a set() that came before the wait is not lost.
        while (!flag_) {
            timer_.expires_at(asio::steady_timer::time_point::max());
            asio::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Cancelling the coroutine ends the timer wait just as set() does, so the cancellation
            // state has to be asked separately.
            if (cancelled(co_await asio::this_coro::cancellation_state))
                throw asio::system_error(asio::error::operation_aborted);
        }
    }

private:
    asio::steady_timer timer_;
    bool flag_ = false;
};

// The running sender of one connection. Touched only on the Bluetooth thread.
struct SenderTask {
    explicit SenderTask(asio::any_io_executor ex) : ended_event(ex) {}
    asio::cancellation_signal signal;
    bool ended = false;
    AsyncEvent ended_event;

    void cancel() {
        if (!ended) signal.emit(asio::cancellation_type::terminal);
    }
};

const char* const NOTHING_AT_ALL =
    "this computer found no Bluetooth Low Energy devices at all, so its\n"
    "Bluetooth probably can't do Low Energy.  Use the adapter's Classic\n"
    "(serial port) pairing window instead (P on its console, or\n"
    "Command+Ctrl+B), or the USB cable: see the manual, chapter 6.";

const char* const NOT_SHOWN =
    "the adapter didn't show up over Bluetooth Low Energy.\n"
    "  - If this computer hasn't paired with it yet: open the adapter's Low Energy\n"
    "    pairing window (Command+Ctrl+M, or L on its console) and start the\n"
    "    Console again within 2 minutes.\n"
    "  - It doesn't show while its Classic pairing window is open, while another\n"
    "    computer or phone is connected to it over Bluetooth, or while its\n"
    "    Bluetooth console is off.";

const char* const LINK_LOST = "the Bluetooth link to the adapter was lost";

std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

struct BleSerial::Link : std::enable_shared_from_this<Link> {
    // Fixed at construction.
    std::string port;
    std::string target;
    double timeout = 0.05;
    bool quiet = false;
    bool windows = WINDOWS;
    std::function<double()> wall_now;
    std::function<double()> mono_now;
    std::string le_notify;
    std::optional<std::string> rawlog;

    // Atomic because callers change these two without taking the lock.
    std::atomic<double> write_timeout{30.0};
    std::atomic<bool> dtr{true};

    // Guarded by m (the port's one lock; cond is its condition variable).
    mutable std::mutex m;
    std::condition_variable cond;
    Bytes rx;
    Bytes out;
    // The first reason the link ended; later ones don't replace it. Only drop clears it, before
    // another adapter is tried.
    std::optional<std::string> lost;
    long long rx_bytes = 0;
    long long rx_notes = 0;
    // Wall clock minus monotonic clock, as of the last check.
    double clock_gap = 0;
    std::shared_ptr<BleClient> client;
    std::string identifier;
    std::string mode = "notifications";
    // Starts at what a write can carry with the default ATT MTU: 23 bytes less a header of 3.
    int chunk = 20;

    // Touched only on the Bluetooth thread.
    std::shared_ptr<AsyncEvent> wake;
    std::shared_ptr<SenderTask> sender;

    void say(const std::string& text) const {
        if (quiet) return;
        try {
            velkor::say(text);
        } catch (...) {
            // A broken standard output does not stop the connection.
        }
    }

    // With m held: throws the lost reason; notices a sleep of the computer.
    void check() {
        if (!lost) {
            // The two clocks normally advance together. If the gap was 1000 at the last check and
            // is 1600 now, the jump is 600 and is compared with SLEEP_JUMP. Storing the gap after
            // each check keeps slow drift from adding up, and a wall clock set back doesn't count.
            const double gap = wall_now() - mono_now();
            if (gap - clock_gap > SLEEP_JUMP) lost = "this computer was asleep";
            clock_gap = gap;
        }
        if (lost) throw PortError(*lost);
    }

    // Waits on cond for at most `seconds`; on the main thread Ctrl+C ends it.
    void wait(std::unique_lock<std::mutex>& lock, double seconds) {
        if (on_main_thread()) {
            // Slices of 20 ms let the main thread look for Ctrl+C often. The lock is released for
            // that look, so the state may change meanwhile: callers must test their condition
            // again in a loop. A notification that falls in between costs one slice at most.
            seconds = std::min(seconds, 0.02);
            lock.unlock();
            check_interrupt();
            lock.lock();
        }
        cond.wait_for(lock, std::chrono::duration<double>(seconds));
    }

    void on_notify(const Bytes& data) {
        std::lock_guard<std::mutex> lock(m);
        // Running totals: reading, clearing the input or dropping an adapter doesn't reduce them.
        rx_bytes += static_cast<long long>(data.size());
        rx_notes += 1;
        rx += data;
        // Opened and closed for each notification, so the file holds everything received so far,
        // and written under the lock, so the pieces stay in order of arrival.
        if (rawlog && !rawlog->empty()) {
            if (FILE* f = std::fopen(rawlog->c_str(), "ab")) {
                std::fwrite(data.data(), 1, data.size(), f);
                std::fclose(f);
            }
        }
        cond.notify_all();
    }

    void on_disconnect(const BleClient* c) {
        std::lock_guard<std::mutex> lock(m);
        // A client that has been replaced or let go may still report its end. drop and
        // close_quietly take the client out of the Link before disconnecting, so a wanted
        // disconnect isn't recorded as a loss.
        if (client.get() != c || c == nullptr) return;
        if (!lost) lost = LINK_LOST;
        cond.notify_all();
    }

    std::shared_ptr<BleClient> current_client() const {
        std::lock_guard<std::mutex> lock(m);
        return client;
    }

    std::shared_ptr<BleClient> new_client(BleCentral& central, const DeviceRecord& device) {
        // The Link owns the client and the client keeps this callback: a strong pointer here could
        // make a cycle that frees neither.
        std::weak_ptr<Link> weak = weak_from_this();
        DisconnectedCallback on_gone = [weak](const BleClient* c) {
            if (auto l = weak.lock()) l->on_disconnect(c);
        };
        if (windows) {
            try {
                return central.new_client(device, on_gone, ClientOptions{true});
            } catch (const std::invalid_argument&) {
                // This facility does not know the option: the cached list it is then.
            }
        }
        return central.new_client(device, on_gone, ClientOptions{});
    }
};

namespace {

using LinkPtr = std::shared_ptr<BleSerial::Link>;

// Runs for the whole connection: sleeps until woken, empties out, and sleeps again. It ends on a
// failed write, which it records in lost, or when it is cancelled.
asio::awaitable<void> send_loop(LinkPtr L, std::shared_ptr<AsyncEvent> wake) {
    int unconfirmed = 0;
    for (;;) {
        co_await wake->wait();
        // Cleared before the buffer is looked at: a write that comes while it is being emptied
        // sets the flag again, and the next wait returns at once.
        wake->clear();
        for (;;) {
            Bytes piece;
            bool last = false;
            std::shared_ptr<BleClient> c;
            {
                std::lock_guard<std::mutex> lock(L->m);
                if (L->lost || L->out.empty() || !L->client) break;
                // The piece is copied and stays in out until its write has finished, so flush and
                // out_waiting count bytes still on their way.
                piece = L->out.substr(0, static_cast<size_t>(L->chunk));
                last = piece.size() == L->out.size();
                c = L->client;
            }
            ++unconfirmed;
            // The last piece is confirmed, and so is one after every run of unconfirmed pieces. 50
            // bytes in chunks of 20 go out as 20, 20 and 10, with the 10 confirmed in any case.
            // Waiting for the answer keeps the sender from running far ahead of the adapter.
            const bool confirm = last || unconfirmed >= BLE_CONFIRM_EVERY;
            if (confirm) unconfirmed = 0;
            bool timed_out = false;
            bool gone = false;
            // Failures are carried out of the handlers in variables, because co_await is not
            // allowed inside a catch block.
            std::exception_ptr failed;
            try {
                co_await within(BLE_WRITE_TIMEOUT, c->write(NUS_RX, piece, confirm));
            } catch (const TimeoutError&) {
                timed_out = true;
            } catch (const BluetoothGone&) {
                gone = true;  // the Bluetooth service left, and the link with it
            } catch (...) {
                failed = std::current_exception();
            }
            // Asked before the failure is recorded, so that a sender stopped on purpose doesn't
            // mark the link as lost.
            if (cancelled(co_await asio::this_coro::cancellation_state))
                throw asio::system_error(asio::error::operation_aborted);
            if (timed_out || gone || failed) {
                std::lock_guard<std::mutex> lock(L->m);
                if (!L->lost)
                    L->lost = timed_out ? std::string("the adapter stopped answering over Bluetooth")
                              : gone    ? std::string(LINK_LOST)
                                        : "Bluetooth write failed (" + visible(error_text(failed)) + ")";
                L->cond.notify_all();
                co_return;
            }
            std::lock_guard<std::mutex> lock(L->m);
            // Callers only append to out while the write runs, so its first bytes are still those
            // of this piece.
            L->out.erase(0, piece.size());
            L->cond.notify_all();
        }
    }
}

void start_sender(const LinkPtr& L) {
    auto ex = asio::any_io_executor(ble_loop().get_executor());
    L->wake = std::make_shared<AsyncEvent>(ex);
    auto task = std::make_shared<SenderTask>(ex);
    L->sender = task;
    // The completion handler holds the task, and with it the signal whose slot the coroutine uses,
    // even after the Link has let go of it. Its exception goes unread, since send_loop puts write
    // failures in lost itself.
    asio::co_spawn(ex, send_loop(L, L->wake),
                   asio::bind_cancellation_slot(task->signal.slot(), [task, ex](std::exception_ptr) {
                       task->ended = true;
                       task->ended_event.set();
                       asio::post(ex, [keep = task] {});  // the signal outlives the task's frames
                   }));
}

asio::awaitable<void> start_notify(LinkPtr L, std::shared_ptr<BleClient> c, NotifyOptions options) {
    std::weak_ptr<BleSerial::Link> weak = L;
    NotifyCallback on_data = [weak](const Bytes& data) {
        if (auto l = weak.lock()) l->on_notify(data);
    };
    std::exception_ptr first;
    try {
        co_await c->start_notify(NUS_TX, on_data, options);
    } catch (...) {
        first = std::current_exception();
    }
    if (!first) co_return;
    // Only an "unreachable" error earns a second try, one second later. Any other error, or a
    // second failure, goes to the caller.
    if (ascii_lower(error_text(first)).find("unreachable") == std::string::npos) std::rethrow_exception(first);
    co_await ble_sleep(1.0);
    co_await c->start_notify(NUS_TX, on_data, options);
}

// The fallback when the scan finds no adapter, on Windows only. Tries the paired adapters in turn
// and returns true with the connected client left in the Link; a failed connection just moves on
// to the next one.
asio::awaitable<bool> connect_paired(LinkPtr L, std::set<std::string> skip) {
    if (!L->windows) co_return false;
    auto central = ble_central(ble_loop());
    auto paired = co_await _windows_paired_adapters(true);
    for (const auto& [address, name] : paired) {
        if (skip.count(address)) continue;
        // With no target any paired adapter will do; otherwise the address must match, upper and
        // lower case alike.
        if (!L->target.empty() && ascii_lower(address) != ascii_lower(L->target)) continue;
        L->say("Connecting to the paired adapter " + visible(address) + "...");
        auto c = L->new_client(*central, central->device_for_address(address));
        {
            std::lock_guard<std::mutex> lock(L->m);
            L->identifier = address;
            L->client = c;
        }
        std::exception_ptr failed;
        try {
            co_await c->connect(20.0);
        } catch (...) {
            failed = std::current_exception();
        }
        if (!failed) co_return true;
        {
            std::lock_guard<std::mutex> lock(L->m);
            if (L->client == c) L->client.reset();
        }
        // When the whole opening was cancelled, for instance by its time limit, the next adapter
        // must not be tried.
        if (cancelled(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failed);
    }
    co_return false;
}

asio::awaitable<void> open_one(LinkPtr L, std::set<std::string> skip) {
    auto central = ble_central(ble_loop());
    // Addresses of all the devices the search came across, adapters or not. If it stays empty, the
    // message blames this computer's Bluetooth instead of the adapter.
    auto seen = std::make_shared<std::set<std::string>>();
    std::optional<DeviceRecord> device;
    if (!L->target.empty()) {
        device = co_await central->find_by_address(L->target, BLE_SCAN_SECONDS);
        // Added whether or not it was found, so a failed search for a given address reports
        // NOT_SHOWN.
        seen->insert(L->target);
    } else {
        DeviceFilter looks = [seen, skip](const DeviceRecord& d, const Advertisement& adv) {
            seen->insert(d.address);
            return !skip.count(d.address) && _looks_like_adapter(d, &adv);
        };
        device = co_await central->find_device(looks, BLE_SCAN_SECONDS);
    }

    std::shared_ptr<BleClient> c;
    if (device) {
        L->say("Found it in a scan (" + visible(device->address) + "); connecting...");
        c = L->new_client(*central, *device);
        {
            std::lock_guard<std::mutex> lock(L->m);
            L->identifier = device->address;
            L->client = c;  // before connecting: a loss while connecting counts
        }
        // The Bluetooth service left, or forgot the device, since the search
        // found it: the adapter is not there to connect to.
        bool vanished = false;
        try {
            co_await c->connect(20.0);
        } catch (const BluetoothGone&) {
            vanished = true;
        }
        if (vanished) throw PortError(NOT_SHOWN);
    } else {
        if (!co_await connect_paired(L, skip)) throw PortError(seen->empty() ? NOTHING_AT_ALL : NOT_SHOWN);
        c = L->current_client();
    }

    const std::optional<CharacteristicInfo> tx = c->characteristic(NUS_TX);
    NotifyOptions options;
    // Indications are forced only on Windows, when the characteristic offers them and le_notify is
    // empty; any text in le_notify keeps the default.
    if (L->windows && L->le_notify.empty() && tx &&
        std::find(tx->properties.begin(), tx->properties.end(), "indicate") != tx->properties.end()) {
        options.force_indications = true;
        std::lock_guard<std::mutex> lock(L->m);
        L->mode = "indications";
    }
    std::exception_ptr refused;
    try {
        co_await start_notify(L, c, options);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        bool pairing = false;
        try {
            std::rethrow_exception(refused);
        } catch (const std::exception& e) {
            // Pairing is started from here only on Windows and only for errors that ask for it;
            // everything else is passed on as it came.
            pairing = L->windows && _needs_pairing(e);
        } catch (...) {
        }
        if (!pairing) std::rethrow_exception(refused);
        L->say("Pairing this PC with the adapter...");
        std::exception_ptr pair_failed;
        try {
            co_await c->pair();
        } catch (...) {
            pair_failed = std::current_exception();
        }
        if (pair_failed) {
            try {
                std::rethrow_exception(pair_failed);
            } catch (const std::exception& e) {
                throw PortError(
                    "Windows could not pair with the adapter.  Open the adapter's Low Energy\n"
                    "pairing window (L on its console, or Command+Ctrl+M) and try again within\n"
                    "2 minutes.  If the adapter is listed in Settings > Bluetooth & devices,\n"
                    "remove it there first.\n(Bluetooth said: " +
                    visible(ble_error_kind(e)) + ": " + visible(e.what()) + ")");
            }
        }
        std::exception_ptr again;
        try {
            co_await start_notify(L, c, options);
        } catch (...) {
            again = std::current_exception();
        }
        if (again) {
            try {
                std::rethrow_exception(again);
            } catch (const std::exception& e) {
                // Pairing has just succeeded, yet the adapter still refuses the link for want of
                // it: the two sides don't agree on the pairing, which only the user can undo.
                if (_needs_pairing(e))
                    throw PortError(
                        "Windows has an old pairing with the adapter that the adapter no longer\n"
                        "has.  Remove the adapter in Settings > Bluetooth & devices, open the\n"
                        "adapter's Low Energy pairing window (L, or Command+Ctrl+M) and try again.\n"
                        "(Bluetooth said: " +
                        visible(ble_error_kind(e)) + ": " + visible(e.what()) + ")");
            }
            std::rethrow_exception(again);
        }
    }

    const std::optional<CharacteristicInfo> rx = c->characteristic(NUS_RX);
    if (!rx) throw PortError("the adapter's console service is missing");
    int chunk = rx->max_write_without_response.value_or(0);
    // A missing or zero size becomes 20, and others are held between 20 and 512, the longest value
    // an attribute can have: 10 becomes 20, 244 stays, 600 becomes 512.
    chunk = chunk == 0 ? 20 : std::clamp(chunk, 20, 512);
    {
        std::lock_guard<std::mutex> lock(L->m);
        L->chunk = chunk;
    }
    // Last, once the chunk size is known and the console service has been found.
    start_sender(L);
}

// None, or the display name of another product whose greeting arrived. The
// two seconds are on the port's monotonic clock, which tests can drive.
asio::awaitable<std::optional<std::string>> other_product(LinkPtr L) {
    const double end = L->mono_now() + 2.0;
    while (L->mono_now() < end) {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(L->m);
            // Only looks at the bytes: they stay in rx, so the caller of the port still gets the
            // greeting.
            text = decode_utf8(L->rx);
        }
        std::optional<std::string> other = wrong_product(text);
        // Either kind of greeting ends the wait early. An adapter that stays silent for the two
        // seconds is accepted.
        if (other || has_greeting(text)) co_return other;
        co_await ble_sleep(0.1);
    }
    co_return std::nullopt;
}

// Lets go of the wrong product during opening and readies the Link for another try.
asio::awaitable<void> drop(LinkPtr L) {
    if (L->sender) {
        L->sender->cancel();
        L->sender.reset();
    }
    std::shared_ptr<BleClient> c;
    {
        std::lock_guard<std::mutex> lock(L->m);
        // Taken out first, so that on_disconnect doesn't know this client any more.
        c = std::move(L->client);
        L->client.reset();
    }
    if (c) {
        try {
            co_await c->disconnect();
        } catch (...) {
            // Letting go never fails; the overall time-out still bounds it.
        }
        // The handler above also swallows a cancellation, so it is looked for here.
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throw asio::system_error(asio::error::operation_aborted);
    }
    std::lock_guard<std::mutex> lock(L->m);
    // The other product's output must not reach the reader, and an old loss must not fail the next
    // connection.
    L->rx.clear();
    L->lost.reset();
}

asio::awaitable<void> open(LinkPtr L) {
    std::set<std::string> skip;
    const std::string adapter(ADAPTER_NAME);
    // Each wrong product joins skip, so the next search passes over it; after three of them the
    // opening fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
        co_await open_one(L, skip);
        std::optional<std::string> other = co_await other_product(L);
        if (!other) co_return;
        std::string address;
        {
            std::lock_guard<std::mutex> lock(L->m);
            address = L->identifier;
        }
        co_await drop(L);
        // The name comes from the device's greeting: the device's words.
        const std::string shown = visible(address) + " is a " + visible(*other);
        // The user named this very address, so looking for a different adapter would be wrong.
        if (!L->target.empty())
            throw PortError(shown + ", not a " + adapter +
                            ".  Press F3 and choose\n\"ble\" (or the USB cable) to find this program's adapter.");
        L->say(shown + ": looking for the " + adapter + " instead...");
        skip.insert(address);
    }
    throw PortError("only other adapters answered, no " + adapter);
}

asio::awaitable<void> let_go(LinkPtr L, std::shared_ptr<BleClient> c) {
    std::shared_ptr<SenderTask> task = std::exchange(L->sender, nullptr);
    if (task && !task->ended) {
        task->cancel();
        try {
            // Gives a write in progress up to a second to stop before the disconnect. With the 2
            // seconds below that makes 3 at most, well within the 8 that close_quietly allows.
            co_await within(1.0, task->ended_event.wait());
        } catch (...) {
        }
    }
    try {
        co_await within(2.0, c->disconnect());
    } catch (...) {
    }
}

void close_quietly(const LinkPtr& L) {
    std::shared_ptr<BleClient> c;
    {
        std::lock_guard<std::mutex> lock(L->m);
        c = std::move(L->client);
        L->client.reset();
    }
    // A second call finds no client and returns, so closing twice does no harm.
    if (!c) return;
    try {
        ble_run(let_go(L, c), 8.0);
    } catch (const Interrupted&) {
        throw;
    } catch (...) {
        // Letting go never fails.
    }
}

}  // namespace

BleSerial::BleSerial(const std::string& name, double timeout, double write_timeout, bool quiet,
                     BleEnvironment env) {
    if (!ble_available()) throw UserError(ble_missing_text());
    auto L = std::make_shared<Link>();
    L->port = name;
    L->timeout = timeout;
    L->write_timeout = write_timeout;
    // "BLE:AA" gives the target "AA"; a plain "ble" leaves it empty, which means any adapter.
    if (ascii_lower(name).rfind("ble:", 0) == 0) L->target = name.substr(4);
    L->quiet = quiet;
    L->windows = env.windows;
    L->wall_now = env.wall_now ? env.wall_now : wall_clock_now;
    L->mono_now = env.mono_now ? env.mono_now : [] { return velkor::mono_now(); };
    // A value in env goes before the environment variable.
    if (env.le_notify) {
        L->le_notify = *env.le_notify;
    } else if (const char* v = std::getenv("VELKOR_LE_NOTIFY")) {
        L->le_notify = v;
    }
    L->rawlog = env.rawlog ? *env.rawlog : rawlog_path();
    // Needed before the first check: measured from 0, the wall clock's large count of seconds
    // since 1970 would look like a long sleep.
    L->clock_gap = L->wall_now() - L->mono_now();
    link_ = L;

    try {
        ble_run(open(L), BLE_SCAN_SECONDS + 80);
    } catch (const Interrupted&) {
        throw;
    } catch (const UserError&) {
        throw;
    } catch (const PortError&) {
        // A constructor that throws leaves the caller no object to close, so the client is let go
        // here.
        close_quietly(L);
        throw;
    } catch (const BluetoothGone&) {
        // The Bluetooth service left with the connected device.
        close_quietly(L);
        throw PortError(LINK_LOST);
    } catch (const std::exception& e) {
        close_quietly(L);
        throw PortError(_explain(e));
    }
}

// A port dropped without close keeps its link until the process ends; the
// Bluetooth work that still refers to it holds what it needs.
BleSerial::~BleSerial() = default;

size_t BleSerial::in_waiting() {
    Link& L = *link_;
    std::lock_guard<std::mutex> lock(L.m);
    // Bytes that arrived before a loss can still be read; the loss is reported once the buffer is
    // empty.
    if (L.rx.empty()) L.check();
    return L.rx.size();
}

Bytes BleSerial::read(size_t size) {
    Link& L = *link_;
    // A time-out of zero or less means one look at the buffer without waiting.
    const double deadline = mono_now() + (L.timeout > 0 ? L.timeout : 0);
    std::unique_lock<std::mutex> lock(L.m);
    while (L.rx.empty()) {
        L.check();
        const double left = deadline - mono_now();
        if (left <= 0) return {};
        L.wait(lock, left);
    }
    // Returns as soon as there is anything, up to `size` bytes; it doesn't wait for the full
    // count.
    Bytes got = L.rx.substr(0, size);
    L.rx.erase(0, got.size());
    return got;
}

size_t BleSerial::write(const Bytes& data) {
    Link& L = *link_;
    const Bytes copy = data;
    const double wt = L.write_timeout.load();
    // Zero or less means no limit in practice: a billion seconds.
    const double deadline = mono_now() + (wt > 0 ? wt : 1e9);
    {
        std::unique_lock<std::mutex> lock(L.m);
        for (;;) {
            L.check();
            // The limit is tested before the data is added, so one write of any length is taken
            // whole and may carry the buffer past it.
            if (L.out.size() < BLE_OUT_LIMIT) break;
            const double left = deadline - mono_now();
            if (left <= 0) throw PortTimeoutError("Write timeout");
            // Waking every half second lets check notice a sleep even when nothing else happens.
            L.wait(lock, std::min(left, 0.5));
        }
        L.out += copy;
    }
    std::weak_ptr<Link> weak = link_;
    // The event may be touched only on the Bluetooth thread, so the wake-up is posted there. The
    // weak pointer keeps a queued wake-up from prolonging the Link's life.
    asio::post(ble_loop(), [weak] {
        if (auto l = weak.lock(); l && l->wake) l->wake->set();
    });
    // The bytes are only queued at this point; flush waits until they are sent.
    return copy.size();
}

void BleSerial::flush() {
    Link& L = *link_;
    const double wt = L.write_timeout.load();
    const double deadline = mono_now() + (wt > 0 ? wt : 1e9);
    std::unique_lock<std::mutex> lock(L.m);
    // The piece that empties the buffer is one that was sent as the last, and so confirmed: on
    // return the adapter has acknowledged it.
    while (!L.out.empty()) {
        L.check();
        const double left = deadline - mono_now();
        if (left <= 0) throw PortTimeoutError("Write timeout");
        L.wait(lock, std::min(left, 0.5));
    }
}

size_t BleSerial::out_waiting() {
    std::lock_guard<std::mutex> lock(link_->m);
    return link_->out.size();
}

void BleSerial::reset_input_buffer() {
    std::lock_guard<std::mutex> lock(link_->m);
    link_->rx.clear();
}

void BleSerial::close() {
    {
        std::lock_guard<std::mutex> lock(link_->m);
        // Set before the client is let go, so that threads waiting in read, write or flush wake
        // and throw instead of running to their time-out. An earlier reason is kept.
        if (!link_->lost) link_->lost = "closed";
        link_->cond.notify_all();
    }
    close_quietly(link_);
}

double BleSerial::write_timeout() const { return link_->write_timeout.load(); }
// Counts from the next write or flush; one already waiting has worked out its deadline.
void BleSerial::set_write_timeout_plain(double seconds) { link_->write_timeout = seconds; }
// Only remembered for dtr() to return; nothing is sent to the adapter.
void BleSerial::set_dtr(bool on) { link_->dtr = on; }
bool BleSerial::dtr() const { return link_->dtr.load(); }

std::string BleSerial::identifier() const {
    // Opening changes this on the Bluetooth thread, hence the lock and the copy.
    std::lock_guard<std::mutex> lock(link_->m);
    return link_->identifier;
}
std::string BleSerial::mode() const {
    std::lock_guard<std::mutex> lock(link_->m);
    return link_->mode;
}
long long BleSerial::rx_bytes() const {
    std::lock_guard<std::mutex> lock(link_->m);
    return link_->rx_bytes;
}
long long BleSerial::rx_notes() const {
    std::lock_guard<std::mutex> lock(link_->m);
    return link_->rx_notes;
}
// Fixed at construction, so this and the target need no lock and can be returned by reference.
const std::string& BleSerial::port() const { return link_->port; }
const std::string& BleSerial::target() const { return link_->target; }
int BleSerial::chunk() const {
    std::lock_guard<std::mutex> lock(link_->m);
    return link_->chunk;
}

}  // namespace velkor
