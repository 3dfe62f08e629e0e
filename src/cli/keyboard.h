// Reading the keyboard in the console.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/clock.h"

#ifndef _WIN32
#include <termios.h>
#endif

namespace velkor {

// A function-key name ("F1" ... "F10"; there is no F4).
struct FunctionKey {
    std::string name;
    bool operator==(const FunctionKey&) const = default;
};

// The function keys that the console answers itself.
inline const FunctionKey F1{"F1"};
inline const FunctionKey F2{"F2"};
inline const FunctionKey F3{"F3"};
inline const FunctionKey F5{"F5"};
inline const FunctionKey F6{"F6"};
inline const FunctionKey F7{"F7"};
inline const FunctionKey F8{"F8"};
inline const FunctionKey F9{"F9"};
inline const FunctionKey F10{"F10"};

// Nothing, a function key, or bytes to send.
using KeyEvent = std::variant<std::monostate, FunctionKey, Bytes>;

class Keyboard {
public:
    // Reads standard input.
    Keyboard() = default;
#ifndef _WIN32
    // Reads the terminal on `fd` instead (tests give it a pseudo-terminal).
    explicit Keyboard(int fd) : in_fd_(fd) {}
    // One read of at most 64 bytes, or nothing within the timeout.
    using PieceReader = std::function<Bytes(double timeout)>;
    // Takes its pieces from `read` and times the gathering of escape
    // sequences by `clock` (tests script both); never enters raw mode.
    Keyboard(PieceReader read, const Clock& clock) : reader_(std::move(read)), clock_(&clock) {}
#endif
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // Entering: raw mode on a terminal (throws std::system_error when standard
    // input is not one). Leaving restores the saved mode.
    void enter();
    void leave();

    // While on, Ctrl+C on the terminal is the interrupt, as outside raw mode,
    // instead of the byte 3: a job's waits on the network can be cut short
    // by it. Only Ctrl+C: the keys that quit or suspend a program stay off.
    // (On Windows Ctrl+C is always the interrupt.) Returns whether it was on.
    bool interrupt_on_ctrl_c(bool on);

    // The next key: nothing within `timeout`, a function key's name, or bytes
    // to send. On a terminal keys that were read together come out one by
    // one (each escape sequence on its own, other text up to the next one).
    KeyEvent get(double timeout);
    // Shows the prompt and reads one line with normal echo. Throws EndOfInput
    // at the end of input and Interrupted on Ctrl+C.
    std::string line(const std::string& prompt);

#ifndef _WIN32
    // One read of at most 64 bytes, or nothing within `timeout`.
    Bytes _read(double timeout);

private:
    Bytes piece(double timeout) { return reader_ ? reader_(timeout) : _read(timeout); }

    // Keys read together with the one handed out, for the next `get`; when
    // `rest_gathered_`, they came within the gathering of an escape sequence
    // that has ended, so an open sequence among them waits no longer.
    Bytes rest_;
    bool rest_gathered_ = false;

    PieceReader reader_;
    const Clock* clock_ = &steady_clock_source();
    int in_fd_ = 0;
    int fd_ = -1;
    struct termios saved_ {};
    bool entered_ = false;
    bool ctrl_c_interrupts_ = false;
#endif
};

// Ctrl+C is the interrupt while this lives; one inside another leaves it on
// for the outer one.
class CtrlCInterrupts {
public:
    explicit CtrlCInterrupts(Keyboard& kbd) : kbd_(kbd), was_on_(kbd_.interrupt_on_ctrl_c(true)) {}
    ~CtrlCInterrupts() {
        if (was_on_) return;
        try {
            kbd_.interrupt_on_ctrl_c(false);
        } catch (...) {
            // The terminal went away: nothing left to restore.
        }
    }
    CtrlCInterrupts(const CtrlCInterrupts&) = delete;
    CtrlCInterrupts& operator=(const CtrlCInterrupts&) = delete;

private:
    Keyboard& kbd_;
    bool was_on_;
};

// Enters on construction, leaves on destruction, whatever ends the scope.
class KeyboardScope {
public:
    explicit KeyboardScope(Keyboard& kbd) : kbd_(kbd) { kbd_.enter(); }
    ~KeyboardScope() { kbd_.leave(); }
    KeyboardScope(const KeyboardScope&) = delete;
    KeyboardScope& operator=(const KeyboardScope&) = delete;

private:
    Keyboard& kbd_;
};

}  // namespace velkor
