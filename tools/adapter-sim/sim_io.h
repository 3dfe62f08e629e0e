// What the simulator's parts see of the link to the program under test.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Thrown out of recv/send when the link went away (a fault switch made the
// simulator vanish, or the program closed its end).
struct LinkDown {};

class SimIo {
public:
    virtual ~SimIo() = default;
    // Bytes that arrived within `timeout` seconds; empty when none did.
    virtual std::string recv(double timeout) = 0;
    virtual void send(std::string_view bytes) = 0;
};

}  // namespace sim
