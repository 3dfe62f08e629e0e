// The adapter's side of an update, played on a FakePort: the D and U
// commands, a YMODEM receiver that checks every block it is sent, and the
// report. Each answer can be replaced to stage a fault.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_port.h"

namespace velkor::test {

class FakeAdapter {
public:
    // Attaches to the port's writes. Starts at the prompt; start_receiver()
    // skips to update mode (for the sender on its own).
    explicit FakeAdapter(std::shared_ptr<FakePort> port);
    ~FakeAdapter();

    // --- answers (set before the exchange) ---
    std::string d_answer = "D\r\nFirmware 0.9.6\r\nClock: 192 MHz\r\n>";
    // The answer to "U" CR; the receiver starts (first "C") 0.2 s later
    // unless it is empty.
    std::string u_answer = "U\r\n[firmware update: ready for YMODEM]\r\n";
    bool start_after_u = true;
    bool accept_g = true;
    // Sent instead when a "G" proposal is not accepted.
    std::string g_refusal;
    // The answer to data block n (counted from 1) on its k-th arrival
    // (k from 1); nullopt: the usual (ACK, or nothing when streaming). The
    // block is taken when the answer is the usual one or holds an ACK.
    std::function<std::optional<std::string>(long n, int k)> block_answer;
    // The answer to the n-th EOT (from 1); nullopt: ACK followed by the start byte.
    std::function<std::optional<std::string>(int n)> eot_answer;
    // The answer to block 0 (file name); nullopt: the usual.
    std::function<std::optional<std::string>(int k)> header_answer;
    // The answer to the closing block 0; nullopt: ACK, then the report.
    std::function<std::optional<std::string>(int k)> closing_answer;
    // Sent after the closing block 0 is acknowledged.
    std::string report =
        "\r\n[received firmware.vfw]\r\n[firmware checked: installing it and restarting; back in about 3 "
        "seconds]\r\n";
    // Sent when the computer cancels (a write of CAN bytes only).
    std::string cancel_answer;
    // Called for every data block as it arrives (after it was checked), on
    // the writing thread: a test may lose the link or raise the interrupt here.
    std::function<void(long n)> on_block;

    void start_receiver();

    // --- what came ---
    std::string name() const;
    std::string data() const;
    long long declared() const;
    bool streamed() const;
    bool verbose_asked() const;
    int g_proposals() const;
    int cans() const;
    int eots() const;
    int bad_blocks() const;          // framing or CRC errors seen
    std::vector<size_t> data_block_sizes() const;  // 128 or 1024, in order
    std::vector<std::string> commands() const;     // command lines at the prompt
    bool finished() const;           // the closing block came

private:
    enum class Mode { prompt, receiver, done };
    void take(const std::string& bytes);
    void on_block_bytes(const std::string& block);
    void reply(const std::string& bytes);

    // Everything runs on the thread that writes to the port (the test's own),
    // so no lock is needed.
    std::shared_ptr<FakePort> port_;
    Mode mode_ = Mode::prompt;
    std::string buf_;
    std::string line_;
    bool streaming_ = false;
    bool header_done_ = false;
    bool eof_ = false;
    bool finished_ = false;
    std::string name_;
    std::string data_;
    long long declared_ = -1;
    bool verbose_ = false;
    int g_proposals_ = 0;
    int cans_ = 0;
    int eots_ = 0;
    int bad_blocks_ = 0;
    int header_tries_ = 0;
    int closing_tries_ = 0;
    long next_block_ = 1;
    std::vector<int> tries_;
    std::vector<size_t> sizes_;
    std::vector<std::string> commands_;
};

}  // namespace velkor::test
