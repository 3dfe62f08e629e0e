// The simulator's core: the link's life (up, program opens, vanish, come
// back), the adapter's console (greeting, prompt, echo, commands, typing
// mode) and what the control channel reads and sets.
//
// One core thread owns the link and runs the console; the control channel
// (main.cpp) calls the public members from the main thread.
//
// Settings read here (state.get):
//   vanish_at_command  a command line (such as "M" or "U"): the link goes away
//                      when it comes, unanswered, back after vanish_for
//                      seconds (default: never)
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim_link.h"
#include "sim_parts.h"

namespace sim {

// The default greeting; "{version}" is replaced by the running version.
inline constexpr const char* DEFAULT_GREETING = "\r\n[Velkor Adapter v{version}]\r\n";

class Sim {
public:
    Sim(std::string link_path, bool tcp, int tcp_port);
    ~Sim();

    SimState& state() { return state_; }

    // Brings the link up and starts the core thread. Throws std::runtime_error.
    void start();
    // Ends the core thread and takes the link down.
    void stop();
    std::string where();

    // Fault switches.
    // Link gone now (the path disappears); back after `seconds`, never when
    // negative. Returns once the link is down (at most a few seconds).
    void vanish(double seconds);
    // Back now, after a vanish.
    void back();
    void set_silent(bool on);

    // Settings of the console.
    void set_greeting(std::optional<std::string> text);  // none: no greeting
    void set_echo_cps(double cps);                       // 0: as fast as it comes

    // What the program sent since the last clear.
    std::string received();
    void clear_received();
    // Bytes to send to the program as if the adapter printed them.
    bool inject(const std::string& bytes);

    bool connected();
    int opens();
    bool typing();

private:
    friend class Console;
    friend class CoreIo;

    void run();
    void take_down_locked(double seconds);
    void end_session_locked();
    bool abort_pending();

    // The console's access to the link: recording, the silent switch, the outbox.
    std::string link_recv(double timeout);
    void link_send(std::string_view bytes);

    Link link_;
    SimState state_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool vanish_requested_ = false;
    double vanish_seconds_ = -1;
    bool down_ = false;
    double back_at_ = -1;  // < 0: not scheduled
    bool back_requested_ = false;
    bool silent_ = false;
    std::optional<std::string> greeting_ = std::string(DEFAULT_GREETING);
    double echo_cps_ = 0;
    std::string received_;
    std::string outbox_;
    bool connected_ = false;
    int opens_ = 0;
    bool typing_ = false;
};

}  // namespace sim
