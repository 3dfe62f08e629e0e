// Ctrl+C, and on POSIX systems the signals that end a program from outside
// (SIGTERM, SIGHUP).
//
// The signal handler only sets a flag and wakes the waits below. Waits on the
// main thread end with Interrupted when it comes; waits on other threads never
// do (the interrupt belongs to whatever the main thread is doing).
//
// A termination signal is an interrupt that must end the program: it comes to
// the waits as Ctrl+C does, so the clean-up that Ctrl+C gets (the terminal's
// mode back, a transfer cancelled, the port closed) runs for it too, and the
// exit path then ends the process as killed by that signal. Places that take
// Ctrl+C and carry on ask termination_signal() first.
#pragma once

#include <functional>

#ifndef _WIN32
#include <termios.h>
#endif

namespace velkor {

// Installs the handler; call once, early, on the main thread (which it records).
// A termination signal that the program was started with ignored (nohup)
// stays ignored.
void install_interrupt_handler();

// True on the thread that called install_interrupt_handler.
bool on_main_thread();

// True when an interrupt arrived and nobody has taken it yet.
bool interrupt_pending();

// Takes a pending interrupt: true when there was one (and clears it).
bool take_interrupt();

// On the main thread: throws Interrupted when an interrupt is pending (taking it).
// Elsewhere it does nothing.
void check_interrupt();

// Sleeps for the given seconds. On the main thread the sleep ends at once with
// Interrupted when Ctrl+C comes; elsewhere it is a plain sleep.
void sleep_seconds(double seconds);

// The termination signal that came (SIGTERM or SIGHUP), or 0. Once one came
// it stays: the program is on its way out, and a later signal changes nothing
// (neither Ctrl+C nor another termination cuts the clean-up short). Always 0
// on Windows.
int termination_signal();

// After a termination signal: ends the process as killed by it (its default
// action back, the signal raised again), so whoever sent it sees it. Returns
// at once when none came.
void end_if_terminated();

// Raises the interrupt as if Ctrl+C had come (tests, and the Windows console
// handler's own thread).
void raise_interrupt();

// Marks a write of the main thread to the terminal while it lives. A terminal
// that stopped reading (suspended, or a stalled remote session) blocks such a
// write for as long as it likes; after a termination signal, a main thread
// that stays inside one no longer holds the program up: the program ends by
// the signal a moment later, the terminal's own modes put back first (see
// remember_terminal_modes). Does nothing on other threads (they never hold
// the program up) and on Windows.
class TerminalWrite {
public:
    TerminalWrite();
    ~TerminalWrite();
    TerminalWrite(const TerminalWrite&) = delete;
    TerminalWrite& operator=(const TerminalWrite&) = delete;

private:
    bool marked_ = false;
};

// While it lives, a program that a termination signal ends without its main
// thread's own clean-up (see TerminalWrite) first runs `cancel`, on another
// thread and for a moment at most: a transfer under way is told to give up
// even when the main thread cannot get to it. One at a time, made and
// dropped on the main thread. Does nothing on Windows.
class CancelBeforeEnding {
public:
    explicit CancelBeforeEnding(std::function<void()> cancel);
    ~CancelBeforeEnding();
    CancelBeforeEnding(const CancelBeforeEnding&) = delete;
    CancelBeforeEnding& operator=(const CancelBeforeEnding&) = delete;
};

#ifndef _WIN32
// The read end of the self-pipe, for poll sets that must wake on Ctrl+C.
// Readable while an interrupt is pending.
int interrupt_fd();

// The terminal modes that a program ended without its own clean-up (see
// TerminalWrite) puts back on `fd`: the keyboard's raw mode must not outlive
// the program. Forgotten when the keyboard restores them itself.
void remember_terminal_modes(int fd, const struct termios& modes);
void forget_terminal_modes();
#else
// A manual-reset event handle that is signalled while an interrupt is pending.
void* interrupt_event();
#endif

}  // namespace velkor
