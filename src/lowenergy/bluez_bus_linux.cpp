/*
 * Drives one system bus connection from an asio loop: arm() waits on its descriptor and its
 * timeout, process() drains what is pending and arms again. A call() suspends its coroutine until
 * a reply, a failure or a cancellation completes it through a posted handler, and D-Bus errors
 * leave as Bluetooth errors. Incoming signals pass through dispatch() to the registered handlers.
 * The flags, handlers and proxies have no lock, so everything must run on the loop's one thread.
 */
#include "lowenergy/bluez_bus_linux.h"

#include <poll.h>
#include <time.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>

#include "lowenergy/central.h"

namespace velkor::bluez {

namespace {

// The cast to unsigned char matters: a byte above 127 in a UTF-8 message could be negative as a
// plain char, which std::tolower does not accept.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Uses the same clock as sd-bus timeouts, so arm() can subtract the two. For example, 2 s and
// 500000 ns give 2000500.
std::uint64_t monotonic_usec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Name and message are searched together in lower case, so a generic error name with "Not Powered"
// in its message still counts as powered off. That test comes first; what matches neither case
// becomes a plain BluetoothError. An empty message is replaced by the name.
void throw_bus_error(const std::string& name, const std::string& message) {
    std::string text = message.empty() ? name : message;
    std::string low = lower(name + " " + message);
    if (name == "org.bluez.Error.NotReady" || low.find("powered off") != std::string::npos ||
        low.find("not powered") != std::string::npos)
        throw BluetoothUnavailable(text, UnavailableReason::powered_off, name);
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        throw BluetoothUnavailable("the bluetooth service (BlueZ) is not running: " + text,
                                   UnavailableReason::other, name);
    throw BluetoothError(text, name);
}

std::shared_ptr<Bus> Bus::open(asio::io_context& io) {
    std::unique_ptr<sdbus::IConnection> conn;
    try {
        conn = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        throw BluetoothUnavailable("the system bus does not answer: " + e.getMessage(),
                                   UnavailableReason::other, e.getName());
    }
    auto bus = std::shared_ptr<Bus>(new Bus(io, std::move(conn)));
    // Cannot move into the constructor: arm() uses weak_from_this(), which is empty until a
    // shared_ptr owns the object.
    bus->arm();
    return bus;
}

Bus::Bus(asio::io_context& io, std::unique_ptr<sdbus::IConnection> conn)
    : io_(io), conn_(std::move(conn)), fd_(io), timer_(io) {
    fd_.assign(conn_->getEventLoopPollData().fd);
    // One match for everything BlueZ signals, one for BlueZ leaving or coming
    // onto the bus; handlers pick what is theirs.
    auto dispatch = [this](sdbus::Message& msg) { this->dispatch(msg); };
    matches_.push_back(conn_->addMatch("type='signal',sender='org.bluez'", dispatch));
    matches_.push_back(conn_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
        dispatch));
}

void Bus::dispatch(sdbus::Message& msg) {
    // Works from a copy of the ids because a handler may add or remove handlers while it runs. One
    // removed meanwhile is skipped, one added meanwhile first sees the next signal.
    std::vector<std::uint64_t> ids;
    for (auto& [id, h] : handlers_) ids.push_back(id);
    for (auto id : ids) {
        auto it = handlers_.find(id);
        if (it == handlers_.end()) continue;
        auto handler = it->second;  // may unregister itself
        try {
            // Each handler reads the message from its start, however far the one before it got.
            msg.rewind(true);
            handler(msg);
        } catch (const sdbus::Error&) {
            // A signal that does not have the expected shape is not ours.
        }
    }
}

Bus::~Bus() {
    asio::error_code ec;
    timer_.cancel();
    fd_.cancel(ec);
    // Without this, the destructor of fd_ would close the same descriptor a second time.
    fd_.release();  // the connection closes its own descriptor
    matches_.clear();
    proxies_.clear();
}

// Keeps at most one wait per direction; the flags stop repeated calls from stacking more. The
// waits hold only a weak pointer, so a pending one does not keep the bus alive.
void Bus::arm() {
    auto poll = conn_->getEventLoopPollData();
    std::weak_ptr<Bus> weak = weak_from_this();
    if ((poll.events & POLLIN) && !reading_) {
        reading_ = true;
        fd_.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& ec) {
            if (auto self = weak.lock()) {
                self->reading_ = false;
                if (!ec) self->process();
            }
        });
    }
    if ((poll.events & POLLOUT) && !writing_) {
        writing_ = true;
        fd_.async_wait(asio::posix::stream_descriptor::wait_write, [weak](const asio::error_code& ec) {
            if (auto self = weak.lock()) {
                self->writing_ = false;
                if (!ec) self->process();
            }
        });
    }
    // The maximum value means that sd-bus has no deadline, so an earlier timer is dropped.
    if (poll.timeout_usec == std::numeric_limits<std::uint64_t>::max()) {
        timer_.cancel();
        return;
    }
    std::uint64_t now = monotonic_usec();
    // The deadline is absolute. With a deadline of 5000000 and now at 4200000, 800000 microseconds
    // are left; one already past gives 0 and fires at once instead of wrapping around.
    auto left = std::chrono::microseconds(poll.timeout_usec > now ? poll.timeout_usec - now : 0);
    timer_.expires_after(left);
    timer_.async_wait([weak](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->process();
    });
}

void Bus::process() {
    // A callback run by processPendingRequest() can lead back here; the outer loop picks up
    // whatever that adds.
    if (processing_) return;
    processing_ = true;
    try {
        while (conn_->processPendingRequest()) {
        }
    } catch (...) {
        processing_ = false;
        // Arms before rethrowing, since otherwise nothing would watch the connection after an
        // error.
        arm();
        throw;
    }
    processing_ = false;
    arm();
}

void Bus::kick() {
    // While processing, process() arms at its end anyway.
    if (!processing_) arm();
}

std::shared_ptr<void> Bus::on_signals(SignalHandler handler) {
    std::uint64_t id = next_handler_++;
    handlers_[id] = std::move(handler);
    std::weak_ptr<Bus> weak = weak_from_this();
    // The handle holds a null pointer and works only through its deleter, so it tests false even
    // while registered. Dropping the last copy unregisters the handler, and does nothing if the
    // bus is already gone.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto self = weak.lock()) self->handlers_.erase(id);
    });
}

namespace {

struct CallResult {
    bool ok = false;
    std::string error_name;
    std::string error_message;
    bool cancelled = false;
};

}  // namespace

asio::awaitable<void> Bus::call(std::string path, std::string iface, std::string method, Fill fill, Read read,
                                double timeout_seconds) {
    // Proxies are kept per object path and reused until the bus is destroyed.
    auto& proxy = proxies_[path];
    if (!proxy) proxy = sdbus::createProxy(*conn_, SERVICE, path);
    // 2.5 seconds become 2500000; zero or less leaves the library's default timeout in force.
    std::uint64_t timeout_usec = timeout_seconds > 0 ? static_cast<std::uint64_t>(timeout_seconds * 1e6) : 0;
    sdbus::IProxy* p = proxy.get();
    auto self = shared_from_this();

    // Named, not a temporary inside the co_await: GCC 12 may destroy such
    // temporaries twice.
    auto initiation =
        [p, &iface, &method, &fill, &read, timeout_usec, self](auto handler) mutable {
            using Handler = decltype(handler);
            // Slot and executor are taken before the handler is moved away.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler, self->io_.get_executor());
            // Shared because the reply callback must be copyable and the handler is move-only.
            // Once emptied, the call counts as completed.
            auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
            auto live = [held] { return held->has_value(); };
            // The first of reply, failure and cancellation wins; later ones find it empty. Posting
            // keeps the coroutine from resuming inside sd-bus processing or inside this
            // initiation.
            auto finish = [held, ex](CallResult r) {
                if (!*held) return;
                auto h = std::move(**held);
                held->reset();
                asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
            };
            auto pending = std::make_shared<sdbus::PendingAsyncCall>();
            try {
                auto msg = p->createMethodCall(iface, method);
                if (fill) fill(msg);
                *pending = p->callMethod(
                    msg,
                    [finish, live, read](sdbus::MethodReply& reply, const sdbus::Error* error) {
                        CallResult r;
                        if (error) {
                            r.error_name = error->getName();
                            r.error_message = error->getMessage();
                        } else if (live()) {
                            // Read here: the awaiting coroutine is still suspended.
                            try {
                                if (read) read(reply);
                                r.ok = true;
                            } catch (const sdbus::Error& e) {
                                r.error_name = e.getName();
                                r.error_message = e.getMessage();
                            }
                        }
                        finish(std::move(r));
                    },
                    timeout_usec);
            } catch (const sdbus::Error& e) {
                CallResult r;
                r.error_name = e.getName();
                r.error_message = e.getMessage();
                finish(std::move(r));
                return;
            }
            if (slot.is_connected()) {
                slot.assign([finish, pending](asio::cancellation_type) {
                    pending->cancel();
                    CallResult r;
                    r.cancelled = true;
                    finish(std::move(r));
                });
            }
            // The new call may have output queued and an earlier deadline, and the current waits
            // know of neither.
            self->kick();
        };
    auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(CallResult)>(std::move(initiation),
                                                                                         asio::use_awaitable);
    CallResult result = co_await std::move(operation);

    if (result.cancelled) throw asio::system_error(asio::error::operation_aborted);
    if (!result.ok) throw_bus_error(result.error_name, result.error_message);
}

}  // namespace velkor::bluez
