#include "core/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/posix_support.h"

namespace velkor {

namespace {

std::atomic<bool> g_pending{false};
std::atomic<int> g_termination{0};
int g_pipe[2] = {-1, -1};
std::thread::id g_main;
bool g_installed = false;

void on_signal(int sig) {
    int saved = errno;
    // Once the program is ending, nothing may cut its clean-up short.
    bool take = g_termination.load() == 0;
    if (take && sig != SIGINT) {
        int none = 0;
        take = g_termination.compare_exchange_strong(none, sig);
    }
    if (take) {
        g_pending.store(true);
        poke_wake_pipe(g_pipe[1]);
    }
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
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    // A closed terminal window sends SIGHUP, a session manager SIGTERM: both
    // end the program, after the clean-up that Ctrl+C gets.
    for (int sig : {SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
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

int termination_signal() { return g_termination.load(); }

void end_if_terminated() {
    const int sig = g_termination.load();
    if (sig == 0) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Not reached: the signal's default action ends the process.
    std::_Exit(128 + sig);
}

void raise_interrupt() { on_signal(SIGINT); }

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
