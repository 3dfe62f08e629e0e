// The simulator's end of the link: a pseudo-terminal (whose slave path the
// program opens, under a stable symbolic link) or a TCP listener.
//
// Only the core thread calls these, except wake(), which any thread may call
// to end a wait early (the abort check then decides what happens).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sim {

class Link {
public:
    // `link_path`: the stable path of the pseudo-terminal ("" for none: the
    // slave's own name is used). `tcp`: listen on 127.0.0.1:`tcp_port`
    // instead (0: the system picks a port, kept for later comebacks).
    Link(std::string link_path, bool tcp, int tcp_port);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Checked while waiting: true makes recv/send throw LinkDown and
    // wait_client return false.
    void set_abort_check(std::function<bool()> check) { abort_ = std::move(check); }
    void wake();

    // Creates the pseudo-terminal (and its link) or the listener. Throws
    // std::runtime_error with the reason.
    void up();
    // Closes everything; the path disappears.
    void down();
    bool is_up() const { return up_; }
    // The path or "socket://127.0.0.1:PORT" the program opens.
    std::string where() const;

    // Waits up to `timeout` seconds for a program to open the link.
    bool wait_client(double timeout);
    // Forgets the program (a TCP connection is closed).
    void drop_client();

    // Bytes that arrived within `timeout` (possibly none). Throws LinkDown
    // when the program closed its end or the abort check says so; bytes that
    // came before the end are handed out first.
    std::string recv(double timeout);
    // Sends all bytes (waiting while the program does not read). Throws LinkDown.
    void send(std::string_view data);

private:
    bool aborted() const { return abort_ && abort_(); }
    // Polls `fd` for `events` plus the wake pipe; true when fd is ready.
    bool wait_fd(int fd, short events, double timeout);
    int data_fd() const { return tcp_ ? client_ : master_; }

    std::string link_path_;
    bool tcp_;
    int tcp_port_;
    bool up_ = false;
    int master_ = -1;
    int listener_ = -1;
    int client_ = -1;
    std::string slave_name_;
    int wake_[2] = {-1, -1};
    std::function<bool()> abort_;
};

}  // namespace sim
