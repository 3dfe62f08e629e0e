// A program run on a pseudo-terminal as if a user sat at it: the test types
// keys and reads the screen's bytes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::test {

class PtyTerminal {
public:
    // Starts `exe` with `args` on a new pseudo-terminal that becomes its
    // controlling terminal (standard input, output and error). `env` is added
    // to (or replaces entries of) this process's environment; an empty value
    // removes the variable. With `output_stopped` the terminal takes no
    // output from the start (as after Ctrl+S) until resume_output().
    PtyTerminal(const std::string& exe, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, bool output_stopped = false);
    ~PtyTerminal();
    PtyTerminal(const PtyTerminal&) = delete;
    PtyTerminal& operator=(const PtyTerminal&) = delete;

    // Types the bytes.
    void type(const std::string& keys);

    // A terminal that stops reading (suspended, or a stalled remote session):
    // what the program writes stays in the terminal's buffer, and once that
    // is full the program's writes wait.
    void stop_reading();
    void resume_reading();
    // The terminal stops taking output, as Ctrl+S stops it (whatever the
    // program's modes): the program's next write to it waits.
    void stop_output();
    void resume_output();
    // Whether the program's main thread is inside a write to its standard
    // output (Linux: its /proc/PID/syscall).
    bool main_thread_writing() const;
    // Bytes written by the program and not yet read at the terminal's end.
    size_t unread() const;

    // Everything the program has written to the terminal so far.
    std::string screen() const;
    // The screen's length now: a mark to search from.
    size_t mark() const;
    // Waits until `text` shows at or after `from`; true when it did.
    bool wait_for(const std::string& text, double timeout, size_t from = 0) const;
    // As wait_for, where each "\r\n" of `text` may also show as "\r\r\n":
    // the terminal adds its own CR to what the program wrote before it put
    // the terminal in raw mode, which a worker thread may do first.
    bool wait_for_lines(const std::string& text, double timeout, size_t from = 0) const;
    // How often `text` shows at or after `from`.
    int count(const std::string& text, size_t from = 0) const;

    // Wait until the program has the terminal in raw mode (no line editing,
    // no echo), or back in line mode (it asks a question); true when it did.
    // A key typed before raw mode is on may be thrown away when the program
    // switches (it flushes what was typed before), and an answer typed before
    // line mode is on does not end its line.
    bool wait_raw_mode(double timeout) const;
    bool wait_line_mode(double timeout) const;

    // Waits for the program to end: its exit status, 128 + the signal that
    // ended it, or nothing when it still runs after `timeout`.
    std::optional<int> wait_exit(double timeout);
    // The signal that ended the program, once wait_exit has seen it end;
    // 0 when it exited by itself (or still runs).
    int end_signal() const { return end_signal_; }
    bool running();
    pid_t pid() const { return pid_; }
    void signal(int sig);

    // The terminal's modes as the program has set them (also after it ended).
    struct termios modes() const;
    // The modes the terminal had when the program started: the system's
    // defaults for a new pseudo-terminal.
    const struct termios& modes_at_start() const { return start_modes_; }

private:
    void read_loop();
    bool wait_modes(bool raw, double timeout) const;

    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int end_signal_ = 0;
    struct termios start_modes_ {};
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::string screen_;
    bool closed_ = false;
    bool paused_ = false;
    bool hung_up_ = false;  // the program's side of the terminal is closed and read empty
};

}  // namespace velkor::test
