#include "core/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/posix_support.h"

namespace velkor {

namespace {

// How long the main thread may stay inside one write to the terminal after a
// termination signal before the program ends without it. A terminal that
// reads takes a write at once; one that does not may never take it.
constexpr double STUCK_WRITE = 0.3;
constexpr std::chrono::milliseconds WATCH_STEP{50};
// How long the watch waits for a transfer's cancel before it ends the
// program all the same (the cancel bounds its own write below this).
constexpr double CANCEL_WAIT = 0.75;

std::atomic<bool> g_pending{false};
std::atomic<int> g_termination{0};
int g_pipe[2] = {-1, -1};
std::thread::id g_main;
bool g_installed = false;

// A termination signal wakes the watch.
int g_end_pipe[2] = {-1, -1};
std::once_flag g_watch_started;

// The watch's decision to end the program and the main thread leaving its
// write exclude each other: the watch never ends the program under a main
// thread that has already left the write and is doing its own clean-up, and
// a main thread that the watch took over stops where it is.
std::mutex g_watch_mutex;
// When the main thread entered the write it is in (monotonic seconds), or 0.
double g_main_writing_since = 0.0;
int g_write_depth = 0;
bool g_taken_over = false;
// What the watch runs before it ends the program (CancelBeforeEnding).
std::function<void()> g_cancel;

std::mutex g_modes_mutex;
int g_modes_fd = -1;
struct termios g_modes {};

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
        if (sig != SIGINT) poke_wake_pipe(g_end_pipe[1]);
    }
    errno = saved;
}

// Runs `action` on a thread of its own and waits for it CANCEL_WAIT at most:
// a port that takes nothing must not keep the program from ending.
void run_for_a_moment(const std::function<void()>& action) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
        std::thread([action, done] {
            try {
                action();
            } catch (...) {
            }
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        }).detach();
    } catch (...) {
        return;  // no thread to spare: end without it
    }
    std::unique_lock<std::mutex> lock(done->mutex);
    done->cv.wait_for(lock, std::chrono::duration<double>(CANCEL_WAIT), [&] { return done->done; });
}

// The main thread stops here once the watch has taken over: the watch is
// ending the program, and whatever the main thread would do next (its own
// clean-up) could be cut in half.
[[noreturn]] void stay_for_the_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// After a termination signal the main thread does the clean-up and ends the
// program. This watch only steps in when the main thread is held in a write
// to a terminal that does not read, which no signal can cut short: it puts
// the terminal's modes back and ends the program by the signal itself.
void watch_termination() {
    char b = 0;
    for (;;) {
        const ssize_t n = ::read(g_end_pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
    const double signalled = mono_now();
    std::function<void()> cancel;
    for (;;) {
        std::this_thread::sleep_for(WATCH_STEP);
        std::lock_guard<std::mutex> lock(g_watch_mutex);
        const double since = g_main_writing_since;
        if (since > 0 && mono_now() - std::max(since, signalled) >= STUCK_WRITE) {
            g_taken_over = true;
            cancel = g_cancel;
            break;
        }
    }
    if (cancel) run_for_a_moment(cancel);
    {
        std::lock_guard<std::mutex> lock(g_modes_mutex);
        if (g_modes_fd >= 0) ::tcsetattr(g_modes_fd, TCSANOW, &g_modes);
    }
    end_if_terminated();
}

void start_watch() {
    if (!open_wake_pipe(g_end_pipe)) {
        g_end_pipe[0] = g_end_pipe[1] = -1;
        return;
    }
    // The watch sleeps in its read; the handler's end stays non-blocking.
    ::fcntl(g_end_pipe[0], F_SETFL, ::fcntl(g_end_pipe[0], F_GETFL) & ~O_NONBLOCK);
    // The watch takes no signals (a new thread starts with its creator's
    // mask): the kernel then hands them to a thread that acts on them, never
    // to this one asleep in its read, where some runtimes hold a handler back
    // until the read returns.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread(watch_termination).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    std::call_once(g_watch_started, start_watch);
    g_main = std::this_thread::get_id();
    g_installed = true;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime sets up a thread's signal state at its first
    // blocking call, and a signal that lands while it does so is lost: the
    // first Ctrl+C then never reaches the handler. Have it done now, while no
    // handler of ours exists.
    poll(nullptr, 0, 0);
#endif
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

TerminalWrite::TerminalWrite() {
    if (!on_main_thread()) return;
    std::unique_lock<std::mutex> lock(g_watch_mutex);
    if (g_taken_over) {
        lock.unlock();
        stay_for_the_end();
    }
    marked_ = true;
    if (g_write_depth++ == 0) g_main_writing_since = mono_now();
}

TerminalWrite::~TerminalWrite() {
    if (!marked_) return;
    std::unique_lock<std::mutex> lock(g_watch_mutex);
    if (g_taken_over) {
        lock.unlock();
        stay_for_the_end();
    }
    if (--g_write_depth == 0) g_main_writing_since = 0.0;
}

CancelBeforeEnding::CancelBeforeEnding(std::function<void()> cancel) {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    g_cancel = std::move(cancel);
}

CancelBeforeEnding::~CancelBeforeEnding() {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    g_cancel = nullptr;
}

void remember_terminal_modes(int fd, const struct termios& modes) {
    std::lock_guard<std::mutex> lock(g_modes_mutex);
    g_modes_fd = fd;
    g_modes = modes;
}

void forget_terminal_modes() {
    std::lock_guard<std::mutex> lock(g_modes_mutex);
    g_modes_fd = -1;
}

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
