#include "core/interrupt.h"

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/posix_support.h"

namespace velkor {

namespace {

std::atomic<bool> g_pending{false};
int g_pipe[2] = {-1, -1};
std::thread::id g_main;
bool g_installed = false;

void on_sigint(int) {
    int saved = errno;
    g_pending.store(true);
    poke_wake_pipe(g_pipe[1]);
    errno = saved;
}

void drain_pipe() {
    if (g_pipe[0] >= 0) drain_wake_pipe(g_pipe[0]);
}

// Without a pipe the flag still works; only waits do not wake for it.
void ensure_pipe() {
    if (g_pipe[0] >= 0) return;
    if (!open_wake_pipe(g_pipe)) g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace

void install_interrupt_handler() {
    ensure_pipe();
    g_main = std::this_thread::get_id();
    g_installed = true;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    // A vanished peer must show as a write error, never end the process.
    signal(SIGPIPE, SIG_IGN);
}

bool on_main_thread() { return g_installed && std::this_thread::get_id() == g_main; }

bool interrupt_pending() { return g_pending.load(); }

bool take_interrupt() {
    // Drain first: a Ctrl+C that lands in between leaves its byte in the pipe,
    // so the next wait wakes for it instead of sleeping through it.
    drain_pipe();
    return g_pending.exchange(false);
}

void check_interrupt() {
    if (on_main_thread() && take_interrupt()) throw Interrupted();
}

void raise_interrupt() { on_sigint(SIGINT); }

int interrupt_fd() {
    ensure_pipe();
    return g_pipe[0];
}

void sleep_seconds(double seconds) {
    if (!on_main_thread()) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return;
    }
    check_interrupt();
    double end = mono_now() + seconds;
    for (;;) {
        double left = end - mono_now();
        if (left <= 0) return;
        pollfd p{interrupt_fd(), POLLIN, 0};
        int ms = static_cast<int>(std::ceil(left * 1000.0));
        int r = poll(&p, 1, ms);
        if (r > 0 || g_pending.load()) check_interrupt();
    }
}

}  // namespace velkor
