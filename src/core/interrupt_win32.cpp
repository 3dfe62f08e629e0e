#include "core/interrupt.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"

namespace velkor {

namespace {

std::atomic<bool> g_pending{false};
std::thread::id g_main;
bool g_installed = false;

HANDLE pending_event() {
    // Manual-reset: it stays signalled until the interrupt is taken, so every
    // wait that includes it wakes, however many there are.
    static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return ev;
}

// Runs on a thread that the system creates for the event.
BOOL WINAPI on_console_event(DWORD code) {
    if (code == CTRL_C_EVENT || code == CTRL_BREAK_EVENT) {
        raise_interrupt();
        return TRUE;  // handled: the process goes on
    }
    return FALSE;
}

}  // namespace

void install_interrupt_handler() {
    pending_event();
    g_main = std::this_thread::get_id();
    g_installed = true;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool on_main_thread() { return g_installed && std::this_thread::get_id() == g_main; }

bool interrupt_pending() { return g_pending.load(); }

bool take_interrupt() {
    // Reset first, then take, every time. A Ctrl+C that lands in between sets
    // the event again, so the next wait wakes for it. One taken between the
    // handler's two steps (flag, then event) leaves the event signalled with
    // nothing pending: the next look clears it, instead of every later wait
    // returning at once.
    ResetEvent(pending_event());
    return g_pending.exchange(false);
}

void check_interrupt() {
    if (on_main_thread() && take_interrupt()) throw Interrupted();
}

// Windows ends a program from outside through the console's control events
// (the window-close handler), not through signals.
int termination_signal() { return 0; }

void end_if_terminated() {}

void raise_interrupt() {
    g_pending.store(true);
    SetEvent(pending_event());
}

void* interrupt_event() { return pending_event(); }

void sleep_seconds(double seconds) {
    if (!on_main_thread()) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return;
    }
    check_interrupt();
    const double end = mono_now() + seconds;
    for (;;) {
        double left = end - mono_now();
        if (left <= 0) return;
        DWORD ms = static_cast<DWORD>(std::ceil(std::min(left, 3600.0) * 1000.0));
        WaitForSingleObject(pending_event(), ms);
        check_interrupt();
    }
}

// A write to the console window never waits on a reader.
TerminalWrite::TerminalWrite() {}
TerminalWrite::~TerminalWrite() {}

// Nothing ends the program behind the main thread's back here.
CancelBeforeEnding::CancelBeforeEnding(std::function<void()>) {}
CancelBeforeEnding::~CancelBeforeEnding() {}

}  // namespace velkor
