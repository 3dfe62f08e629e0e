// Sending a file with YMODEM (CRC-16, 1 KB blocks), streaming as YMODEM-G
// when the adapter agrees and the link has flow control.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/port.h"

namespace velkor {

inline constexpr uint8_t SOH = 1;
inline constexpr uint8_t STX = 2;
inline constexpr uint8_t EOT = 4;
inline constexpr uint8_t ACK = 6;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t CRC_START = 'C';

// How long a cancel may take when the program is ending on a termination signal.
inline constexpr double ENDING_CANCEL_WAIT = 0.5;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
unsigned crc16(const Bytes& data);

class YmodemSender {
public:
    using Progress = std::function<void(long long done, long long total)>;

    // The waits of one transfer, in seconds. Tests shorten them; the program
    // always uses these values.
    struct Waits {
        double start = 15.0;        // the adapter's first "C"
        double proposal = 2.5;      // its "G" after ours
        double block = 10.0;        // ACK of block 0 and of each data block
        double after_header = 10.0; // start byte after block 0
        double eot = 5.0;           // ACK of each EOT, one block at a time
        double eot_streaming = 30.0;
        double end_of_batch = 5.0;  // start byte after the end of the file
        double closing = 5.0;       // ACK of the closing block 0
    };

    explicit YmodemSender(PortPtr ser, Progress progress = nullptr, bool verbose = false);

    PortPtr ser;
    bool streaming = false;
    // Set as the end of the file goes out: from then on the adapter may have
    // the whole file, and a cancel may come too late for it. `end_refused`:
    // the adapter's last word on the end was a refusal (a NAK to the last
    // EOT, or its cancel), so it has dropped the file.
    bool end_sent = false;
    bool end_refused = false;
    bool verbose = false;
    int batch = 16;
    std::vector<double> write_times;
    Progress progress;
    Waits waits;

    // The next byte from the adapter, or nothing within `timeout`.
    std::optional<uint8_t> _get(double timeout);
    // CAN bytes received one after the other with no other byte between
    // them, counted across reads, checks and waits.
    int cans_in_row = 0;
    // Counts one received byte that is not awaited; the second CAN in a row
    // cancels (TransferError).
    void _count_can(uint8_t b);
    // The first byte among `wanted`, or nothing within `timeout`; two CAN in a
    // row cancel (TransferError), also when the first came in an earlier
    // check or wait.
    std::optional<uint8_t> _wait_for(const std::vector<uint8_t>& wanted, double timeout);
    // One framed block. The payload must not exceed 1024 bytes
    // (std::invalid_argument otherwise).
    static Bytes _block(long long number, const Bytes& payload);
    void _send_block(const Bytes& block, const std::string& what, int retries = 10, double timeout = 10.0);
    // After a streamed write: two or more CAN among the waiting bytes cancel,
    // as does a CAN that ends one check followed by one that begins the next.
    void _check_cancel();

    // Sends one file as a batch of one.
    void send(const std::string& name, const Bytes& data);
    // Whether a transfer that stopped may still leave the adapter with the
    // whole file: the end went out and the adapter did not refuse it. A
    // silent adapter may be busy writing it to flash and answer later.
    bool adapter_may_have_file() const { return end_sent && !end_refused; }
    // Tells the adapter to give up; a lost link is ignored. After a
    // termination signal it takes ENDING_CANCEL_WAIT at most, the bytes sent
    // on their way included.
    void cancel();
};

}  // namespace velkor
