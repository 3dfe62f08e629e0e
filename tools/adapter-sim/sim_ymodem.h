// The simulated adapter's YMODEM receiver (CRC-16, 128- and 1024-byte
// blocks, YMODEM-G on request). Written for the simulator alone: it shares no
// code with the program under test, so each side is checked against the other
// and both against lrzsz.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim_io.h"

namespace sim {

// CRC-16/XMODEM, table-driven.
uint16_t ymodem_crc(const std::string& data);

// Bytes from a SimIo, one at a time or in runs, with a read-ahead buffer.
class ByteStream {
public:
    explicit ByteStream(SimIo& io) : io_(io) {}
    // The next byte, or -1 when none came within `timeout` seconds.
    int get(double timeout);
    // Exactly `n` bytes into `out` within `timeout` seconds in all; false
    // (with what came in `out`) when they did not all come.
    bool get_n(std::string& out, size_t n, double timeout);
    // Drops what arrives until nothing has come for `quiet` seconds, at most
    // `longest` seconds in all. Returns the count dropped.
    size_t drain(double quiet, double longest);

private:
    bool fill(double timeout);
    SimIo& io_;
    std::string buf_;
    size_t pos_ = 0;
};

struct ReceiveOptions {
    bool allow_streaming = true;   // answer the sender's "G" proposal with "G"
    char first_request = 'C';      // 'G': ask for streaming ourselves, as the
                                   // classic YMODEM-G receiver does
    double request_every = 1.0;    // repeat the request while nothing comes
    double give_up_after = 60.0;   // no block 0 by then: stop
    double first_delay = 0.3;      // before the first request
    long nak_block = 0;            // data block (counted from 1) to refuse
    int nak_times = 1;             // ... this many times
    long cancel_at_block = 0;      // data block at which to cancel (two CAN)
    long vanish_at_block = 0;      // data block at which the link goes away
    double block_delay = 0;        // seconds spent on each data block taken
                                   // (an adapter busy writing flash)
    // How each EOT is answered: "ack"; "nak_first" (NAK, then ACK the next);
    // "nak" (every one); "silent" (none); "vanish" (none: the link goes away
    // as the first EOT is read).
    std::string eot = "ack";
    double eot_delay = 0;          // seconds before an EOT is answered (an
                                   // adapter still finishing the last block)
    std::function<void()> on_eot;  // called as each EOT is read
};

struct ReceiveResult {
    enum class Outcome {
        done,        // the file and the end of the batch came
        sender_cancelled,
        we_cancelled,   // cancel_at_block, or a block that cannot be recovered
        vanished,       // vanish_at_block or an EOT to vanish at: the caller
                        // takes the link down
        timed_out,
    };
    Outcome outcome = Outcome::timed_out;
    std::string name;
    std::string data;             // cut to the declared length when one came
    long long declared = -1;      // the length in block 0, -1 when absent
    bool streamed = false;
    bool verbose = false;         // the sender asked for full measurements
    long blocks = 0;              // data blocks taken
    long repeats = 0;             // blocks that came again (after a NAK)
    double seconds = 0;           // from block 0 to the end of the file
    std::string reason;           // why it did not end as done
};

// Runs one YMODEM batch of one file as the receiving side.
ReceiveResult ymodem_receive(SimIo& io, const ReceiveOptions& options);

}  // namespace sim
