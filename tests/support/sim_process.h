// The adapter simulator (tools/adapter-sim) run as a child process: the
// adapter in tests that talk to a real link.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace velkor::test {

class SimProcess {
public:
    // Starts the simulator with `args` (its command-line settings) on a
    // pseudo-terminal linked as <temporary folder>/adapter, or on TCP
    // (path() is then "socket://127.0.0.1:PORT"), and waits for it to be ready.
    // Throws std::runtime_error when it does not start.
    explicit SimProcess(std::vector<std::string> args = {}, bool tcp = false);
    // Quits the simulator (killing it if it does not go) and removes the folder.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // What the program under test opens.
    const std::string& path() const { return path_; }
    // The temporary folder (for other files of a test).
    const std::string& folder() const { return folder_; }
    pid_t pid() const { return pid_; }

    // Sends one control command and returns its one-line answer. Throws
    // std::runtime_error when the answer is "error: ..." or does not come.
    std::string command(const std::string& line, double timeout = 10.0);

    // Every byte the program sent since the last clear().
    Bytes received();
    void clear();
    // Bytes the adapter prints, as if from its firmware.
    void send(const Bytes& bytes);
    // Waits until a program has (or no program has) the link open.
    bool wait_connected(bool connected = true, double timeout = 10.0);
    // Waits until received() holds `marker`; returns what was received.
    Bytes wait_received(const Bytes& marker, double timeout = 10.0);
    int opens();

private:
    std::string read_line(double timeout);

    std::mutex mutex_;
    pid_t pid_ = -1;
    int to_sim_ = -1;
    int from_sim_ = -1;
    std::string buffer_;
    std::string folder_;
    std::string path_;
};

}  // namespace velkor::test
