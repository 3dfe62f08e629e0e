/*
 * Plays the adapter's console to a program under test. On the core thread, Sim::run waits for a
 * program to open the link, gives it a fresh Console, and returns to waiting when LinkDown ends
 * the session. Console reads through link_recv and answers through link_send, which add recording,
 * injected bytes and the silent switch. Control methods on another thread share flags with the
 * core under mutex_ and use cv_ or link_.wake() to cut a wait short. The link's waits call
 * abort_pending, which locks mutex_, so mutex_ must be free around link calls that wait or
 * transfer.
 */
#include "sim_core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sim_time.h"

namespace sim {

namespace {

constexpr char ESC = '\x1b';
constexpr char CTRL_RBRACKET = '\x1d';
constexpr char CTRL_U = '\x15';
constexpr char KEEP_ALIVE = '\xff';
constexpr size_t LINE_LIMIT = 250;
// A lone Esc is told from the start of a key's sequence by what follows; when
// nothing follows within this time it stands alone.
constexpr double ESC_WAIT = 0.3;
// The greeting waits this long after the program opened the link, so that the
// program has set its port up first.
constexpr double GREETING_DELAY = 0.1;
// The version a firmware without the D command greets with.
constexpr const char* OLD_VERSION = "0.9.0";

// The search goes on behind each inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty, as find would then match at every position.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
        text.replace(pos, what.size(), with);
    return text;
}

}  // namespace

// What the parts (update, macros) see: bytes the console had read ahead
// first, then the link.
class CoreIo : public SimIo {
public:
    CoreIo(Sim& sim, std::string& pending) : sim_(sim), pending_(pending) {}
    std::string recv(double timeout) override {
        // pending_ is the console's own in_. When "M!F1", CR, "hello" and SUB arrive in one read,
        // the command starts with "hello" and SUB still in in_, and they are handed over here
        // before the link is read.
        if (!pending_.empty()) {
            std::string out;
            out.swap(pending_);
            return out;
        }
        return sim_.link_recv(timeout);
    }
    void send(std::string_view bytes) override { sim_.link_send(bytes); }

private:
    Sim& sim_;
    std::string& pending_;
};

// One program's session on the adapter's console.
class Console {
public:
    explicit Console(Sim& sim) : sim_(sim), io_(sim, in_) {}

    void run() {
        wait_pumping(GREETING_DELAY);
        std::optional<std::string> greeting;
        {
            std::lock_guard<std::mutex> lock(sim_.mutex_);
            greeting = sim_.greeting_;
        }
        // Without a greeting the first prompt is left out too, since the ">" goes out in the same
        // send.
        if (greeting) {
            std::string v = version();
            send(replace_all(*greeting, "{version}", v.empty() ? OLD_VERSION : v) + ">");
        }
        // No branch leaves this loop: a session ends by LinkDown thrown out of a link call or a
        // command. Both step functions read in_[0], so they need in_ to hold something.
        for (;;) {
            if (in_.empty()) {
                pump(0.05);
                continue;
            }
            if (silent()) {
                in_.clear();  // a silent adapter takes no notice either
                continue;
            }
            if (typing_) step_typing();
            else step_command();
        }
    }

private:
    enum class Esc { Incomplete, Sequence, Lone };

    void pump(double timeout) { in_ += sim_.link_recv(timeout); }
    void send(std::string_view bytes) { sim_.link_send(bytes); }

    // Waits by reading, so input keeps collecting in in_ and a closed link is noticed meanwhile.
    // pump returns early when bytes come, hence the loop until the full time is over.
    void wait_pumping(double seconds) {
        const double end = now() + seconds;
        for (double left; (left = end - now()) > 0;) pump(left);
    }

    bool silent() {
        std::lock_guard<std::mutex> lock(sim_.mutex_);
        return sim_.silent_;
    }

    std::string version() {
        std::lock_guard<std::mutex> lock(sim_.state_.mutex);
        return sim_.state_.version;
    }

    // typing_ is the core thread's own and is read without a lock; Sim's copy serves typing(),
    // called from other threads, and needs mutex_.
    void set_typing(bool on) {
        typing_ = on;
        std::lock_guard<std::mutex> lock(sim_.mutex_);
        sim_.typing_ = on;
    }

    // The escape sequence at the front of the input: its length when complete.
    Esc parse_escape(size_t& length) const {
        if (in_.size() < 2) return Esc::Incomplete;
        if (in_[1] == 'O') {
            if (in_.size() < 3) return Esc::Incomplete;
            length = 3;
            return Esc::Sequence;
        }
        // Any other byte after Esc settles it without a wait: take_escape removes just the Esc,
        // and the byte stays in in_ as ordinary input.
        if (in_[1] != '[') return Esc::Lone;
        size_t i = 2;
        while (i < in_.size() && i < 16 && ((in_[i] >= '0' && in_[i] <= '9') || in_[i] == ';')) ++i;
        // Bounds a sequence whose digits do not end: Esc, "[" and 14 digits or semicolons make 16
        // bytes, which are dropped as one unknown sequence.
        if (i >= 16) {
            length = i;
            return Esc::Sequence;
        }
        if (i >= in_.size()) return Esc::Incomplete;
        unsigned char f = static_cast<unsigned char>(in_[i]);
        // A final byte from 0x40 to 0x7e belongs to the sequence: "\x1b[1~" gives i = 3 and length
        // 4. With a CR in place of the "~", length is 3 and the CR stays in in_ as a key of its
        // own.
        length = f >= 0x40 && f <= 0x7e ? i + 1 : i;  // a broken one is dropped up to here
        return Esc::Sequence;
    }

    bool esc_timed_out() {
        if (esc_since_ < 0) esc_since_ = now();
        return now() - esc_since_ > ESC_WAIT;
    }

    // Handles an Esc at the front; returns the sequence taken ("" for none
    // yet, "\x1b" for a lone Esc).
    std::string take_escape() {
        size_t length = 0;
        Esc kind = parse_escape(length);
        if (kind == Esc::Incomplete) {
            if (!esc_timed_out()) {
                pump(0.05);
                return "";
            }
            // A sequence that stays unfinished loses just its Esc: of "\x1b[1", the "[1" is then
            // handled as typed characters.
            kind = Esc::Lone;
        }
        esc_since_ = -1;
        if (kind == Esc::Lone) {
            in_.erase(0, 1);
            return std::string(1, ESC);
        }
        std::string seq = in_.substr(0, length);
        in_.erase(0, length);
        return seq;
    }

    void clear_line() {
        line_.clear();
        send("\r\n>");
    }

    void leave_typing() {
        set_typing(false);
        clear_line();
    }

    void step_command() {
        const char c = in_[0];
        if (c == ESC) {
            std::string seq = take_escape();
            if (seq == "\x1b[1~") set_typing(true);
            else if (seq == "\x1b") clear_line();
            return;  // other keys' sequences mean nothing at the prompt
        }
        // The byte must leave in_ before it is acted on, because execute may pass the rest of in_
        // to a command through io_.
        in_.erase(0, 1);
        switch (c) {
        case KEEP_ALIVE: return;
        case CTRL_RBRACKET:
        case CTRL_U: clear_line(); return;
        case '\r': {
            std::string cmd;
            cmd.swap(line_);
            send("\r\n");
            execute(cmd);
            return;
        }
        case '\b':
        case '\x7f':
            if (!line_.empty()) {
                line_.pop_back();
                send("\b \b");
            }
            return;
        default:
            // The cast matters where char is signed: a byte such as 0xe9 would be negative there
            // and be dropped as a control key.
            if (static_cast<unsigned char>(c) < 0x20) return;  // other control keys do nothing
            if (line_.size() >= LINE_LIMIT) return;
            line_ += c;
            send(std::string_view(&c, 1));
        }
    }

    void step_typing() {
        // Ctrl+] stops the typing at once, whatever is still queued before it.
        if (size_t stop = in_.find(CTRL_RBRACKET); stop != std::string::npos) {
            in_.erase(0, stop + 1);
            leave_typing();
            return;
        }
        const char c = in_[0];
        if (c == ESC) {
            std::string seq = take_escape();
            if (seq == "\x1b[4~" || seq == "\x1b") leave_typing();
            return;
        }
        if (c == CTRL_U) {
            in_.erase(0, 1);
            leave_typing();
            return;
        }
        if (c == KEEP_ALIVE) {
            in_.erase(0, 1);
            return;
        }
        double cps;
        {
            std::lock_guard<std::mutex> lock(sim_.mutex_);
            cps = sim_.echo_cps_;
        }
        if (cps <= 0) {
            static const std::string stops = {ESC, CTRL_U, KEEP_ALIVE};
            // Echoes everything up to the next special byte in one send. Without one,
            // find_first_of gives npos and min makes that the whole buffer. n is at least 1, since
            // in_[0] was checked for these bytes above.
            size_t n = std::min(in_.find_first_of(stops), in_.size());
            std::string chunk = in_.substr(0, n);
            in_.erase(0, n);
            send(chunk);
            return;
        }
        in_.erase(0, 1);
        send(std::string_view(&c, 1));
        // Reading while pacing lets a Ctrl+] sent meanwhile reach in_ and stop the typing at the
        // next step. At 20 characters per second each wait is 0.05 s.
        wait_pumping(1.0 / cps);
    }

    // A fault: the adapter goes away on this command line without a word
    // (the Apple II switched off as the command came), back after
    // `vanish_for` seconds (never when absent or negative).
    void vanish_if_asked(const std::string& cmd) {
        const std::string at = sim_.state_.get("vanish_at_command");
        if (at.empty() || at != cmd) return;
        const std::string away = sim_.state_.get("vanish_for", "-1");
        char* end = nullptr;
        double seconds = std::strtod(away.c_str(), &end);
        if (!end || *end != '\0') seconds = -1;
        sim_.state_.restart(seconds);
        throw LinkDown{};
    }

    void execute(const std::string& cmd) {
        if (cmd.empty()) {
            send(">");
            return;
        }
        vanish_if_asked(cmd);
        std::string version, clock, board;
        {
            // One lock for all three copies keeps a report consistent, and it is released before
            // send, which can wait long for a program that does not read.
            std::lock_guard<std::mutex> lock(sim_.state_.mutex);
            version = sim_.state_.version;
            clock = sim_.state_.clock;
            board = sim_.state_.board;
        }
        if (cmd == "D") {
            if (version.empty()) {
                send("?\r\n>");  // firmware from before the D command
                return;
            }
            std::string report = "Firmware " + version + "\r\n";
            if (!board.empty()) report += "Board: " + board + "\r\n";
            report += "Clock: " + clock + " MHz\r\n";
            send(report + ">");
        } else if (cmd == "s") {
            std::string status = "Status: ready\r\n";
            if (!version.empty()) status += "Firmware " + version + " at " + clock + " MHz\r\n";
            if (!board.empty()) status += "Board: " + board + "\r\n";
            status += "Keyboard: connected\r\n";
            send(status + ">");
        } else if (cmd == "U") {
            handle_update(io_, sim_.state_);
            send(">");
        } else if (cmd[0] == 'M') {
            handle_macro_command(io_, sim_.state_, cmd);
            send(">");
        } else {
            send("?\r\n>");
        }
    }

    Sim& sim_;
    // Bytes received but not yet acted on. Must stay declared before io_, which is built with a
    // reference to it.
    std::string in_;
    CoreIo io_;
    std::string line_;
    bool typing_ = false;
    double esc_since_ = -1;
};

Sim::Sim(std::string link_path, bool tcp, int tcp_port) : link_(std::move(link_path), tcp, tcp_port) {
    link_.set_abort_check([this] { return abort_pending(); });
    // Called by a part on the core thread (after an installation, say).
    state_.restart = [this](double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        take_down_locked(seconds);
    };
}

Sim::~Sim() { stop(); }

bool Sim::abort_pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_ || vanish_requested_;
}

void Sim::start() {
    link_.up();
    thread_ = std::thread([this] { run(); });
}

void Sim::stop() {
    {
        // The flag comes first, then both kinds of wait are ended: cv_ for a core that is down,
        // the wake pipe for one inside the link. The link is closed after the join, when the core
        // no longer uses it.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    link_.wake();
    if (thread_.joinable()) thread_.join();
    link_.down();
}

std::string Sim::where() {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_.where();
}

// The caller holds mutex_. With `seconds` = 2 the comeback is due at now() + 2; a negative value
// leaves nothing scheduled until back() or another vanish().
void Sim::take_down_locked(double seconds) {
    link_.down();
    down_ = true;
    end_session_locked();
    back_at_ = seconds >= 0 ? now() + seconds : -1;
    cv_.notify_all();
}

// inject() takes bytes until the core notices that the program went, so some
// may still be queued: they go with the session, never to the next program
// ahead of its greeting.
void Sim::end_session_locked() {
    connected_ = false;
    typing_ = false;
    outbox_.clear();
}

void Sim::run() {
    for (;;) {
        {
            // Requests are handled with mutex_ held. The lock ends with this block, before
            // wait_client, whose abort check takes mutex_ itself.
            std::unique_lock<std::mutex> lock(mutex_);
            if (quit_) break;
            if (vanish_requested_) {
                take_down_locked(vanish_seconds_);
                vanish_requested_ = false;
                cv_.notify_all();
                continue;
            }
            if (down_) {
                if (back_requested_ || (back_at_ >= 0 && now() >= back_at_)) {
                    back_requested_ = false;
                    try {
                        link_.up();
                        down_ = false;
                        back_at_ = -1;
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "adapter-sim: coming back failed: %s\n", e.what());
                        // Tries again in a second, even when back() asked with nothing scheduled,
                        // since back_requested_ is already used up.
                        back_at_ = now() + 1.0;
                    }
                    cv_.notify_all();
                } else {
                    double wait = back_at_ >= 0 ? back_at_ - now() : 1.0;
                    cv_.wait_for(lock, std::chrono::duration<double>(wait));
                }
                continue;
            }
        }
        if (!link_.wait_client(0.1)) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
            ++opens_;
        }
        try {
            // A new Console for each opening, so no half-typed line, typing mode or unread input
            // passes from one program to the next.
            Console(*this).run();
        } catch (const LinkDown&) {
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_session_locked();
        }
        link_.drop_client();
    }
    link_.down();
}

std::string Sim::link_recv(double timeout) {
    const double end = now() + timeout;
    for (;;) {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out.swap(outbox_);
        }
        if (!out.empty()) link_.send(out);
        double left = end - now();
        // Waits in slices of at most 0.05 s because outbox_ is looked at between slices, and
        // Link::recv does not return on a wake alone. Injected bytes go straight to link_.send, so
        // the silent switch does not hold them back.
        std::string data = link_.recv(left < 0.05 ? (left > 0 ? left : 0) : 0.05);
        if (!data.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the console sees it, so input that a silent adapter ignores still
            // shows in received().
            received_ += data;
            return data;
        }
        if (now() >= end) return data;
    }
}

void Sim::link_send(std::string_view bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_) return;
    }
    link_.send(bytes);
}

void Sim::vanish(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (down_) {
        back_at_ = seconds >= 0 ? now() + seconds : -1;
        cv_.notify_all();
        return;
    }
    vanish_requested_ = true;
    vanish_seconds_ = seconds;
    // Closing the link is left to the core thread; this ends its poll so that it sees the request
    // soon. The wait releases mutex_ and gives up after 5 s, with the request still standing.
    link_.wake();
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !vanish_requested_; });
}

void Sim::back() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!down_) return;
    back_requested_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !down_; });
}

void Sim::set_silent(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = on;
}

void Sim::set_greeting(std::optional<std::string> text) {
    // The console reads this once per session, after the greeting delay, so a later change shows
    // at the next opening.
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(text);
}

void Sim::set_echo_cps(double cps) {
    std::lock_guard<std::mutex> lock(mutex_);
    echo_cps_ = cps;
}

std::string Sim::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void Sim::clear_received() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

bool Sim::inject(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // False means that no session is running and nothing was queued. True means queued, not
        // yet sent: link_recv sends it, unless the session ends first.
        if (!connected_) return false;
        outbox_ += bytes;
    }
    link_.wake();
    return true;
}

bool Sim::connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

int Sim::opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

bool Sim::typing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return typing_;
}

}  // namespace sim
