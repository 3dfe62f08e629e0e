// A pseudo-terminal pair for tests: the test plays the device on the master
// side and opens the slave's path like a serial port.
#pragma once

#include <string>

#include "core/bytes.h"

namespace velkor::test {

class PtyPair {
public:
    // Opens a pair in raw mode (nothing echoed, no line editing). The slave
    // side is not kept open here, so the port under test is its only user.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& path() const { return path_; }  // "/dev/pts/N"
    int master() const { return master_; }

    // Writes all bytes to the master (blocking).
    void send(const Bytes& data);
    // Bytes the port wrote, gathered until `count` arrived or `timeout` passed.
    Bytes receive(size_t count, double timeout = 5.0);
    // Everything that arrives within `seconds`.
    Bytes receive_for(double seconds);
    // The other side vanishes: the port then sees a hang-up.
    void close_master();

private:
    int master_ = -1;
    std::string path_;
};

}  // namespace velkor::test
