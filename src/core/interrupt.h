// Ctrl+C.
//
// The signal handler only sets a flag and wakes the waits below. Waits on the
// main thread end with Interrupted when it comes; waits on other threads never
// do (the interrupt belongs to whatever the main thread is doing).
#pragma once

namespace velkor {

// Installs the handler; call once, early, on the main thread (which it records).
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

// Raises the interrupt as if Ctrl+C had come (tests, and the Windows console
// handler's own thread).
void raise_interrupt();

#ifndef _WIN32
// The read end of the self-pipe, for poll sets that must wake on Ctrl+C.
// Readable while an interrupt is pending.
int interrupt_fd();
#else
// A manual-reset event handle that is signalled while an interrupt is pending.
void* interrupt_event();
#endif

}  // namespace velkor
