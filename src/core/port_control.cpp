#include "core/port_control.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/constants.h"
#include "core/port_control_platform.h"

namespace velkor {

void set_write_timeout(Port& ser, double seconds) {
    // On Windows only the write fields of a serial port's system time-outs
    // change (setting the whole port up again would look like a new terminal
    // to the adapter, which greets it); a port without them, or whose system
    // refuses them, takes its ordinary setting.
    if (WINDOWS && !ser.is_ble() && set_comm_write_timeout(ser, seconds)) return;
    ser.set_write_timeout_plain(seconds);
}

namespace {

struct CloseDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

void close_port_now(const PortPtr& ser, double within, const ThreadStarter& start) {
    if (!ser) return;
    auto state = std::make_shared<CloseDone>();
    try {
        // The thread keeps the port and the shared state alive: when the close
        // hangs it is left behind and ends with the process.
        start([ser, state] {
            if (ser->has_cancel()) {
                try {
                    ser->cancel_read();
                } catch (...) {
                }
                try {
                    ser->cancel_write();
                } catch (...) {
                }
            }
            try {
                ser->set_dtr(false);
            } catch (...) {
            }
            try {
                ser->close();
            } catch (...) {
            }
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
            }
            state->cv.notify_all();
        });
    } catch (...) {
        return;  // no thread to be had: the port is dropped unclosed
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->cv.wait_for(lock, std::chrono::duration<double>(within > 0 ? within : 0.0),
                       [&] { return state->done; });
}

void on_window_close(std::function<void()> action) { install_window_close_handler(std::move(action)); }

}  // namespace velkor
