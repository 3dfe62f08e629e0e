/*
 * Plays the adapter by reacting to each write on the port. take() gathers the bytes in buf_ and
 * works them off according to the mode: command lines at the prompt, then blocks and single
 * control bytes as a YMODEM receiver, then nothing but cancels. Whole blocks go to
 * on_block_bytes(), where header_done_ and eof_ tell whether the file name, data or the closing
 * block is due. Answers leave through reply(), and what arrived is kept for the tests to ask
 * about.
 */
#include "firmware/fake_adapter.h"

#include <cstdint>

namespace velkor::test {

namespace {

constexpr char SOH_ = 0x01, STX_ = 0x02, EOT_ = 0x04, ACK_ = 0x06, NAK_ = 0x15, CAN_ = 0x18;

// CRC-16/XMODEM, written out here so the fake checks the blocks on its own.
uint16_t check_crc(const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char b : data) {
        for (int bit = 7; bit >= 0; --bit) {
            bool in = (b >> bit) & 1;
            // Read before the shift pushes it out; the polynomial goes in when this bit differs
            // from the data bit.
            bool top = crc & 0x8000;
            crc = static_cast<uint16_t>(crc << 1);
            if (in != top) crc ^= 0x1021;
        }
    }
    return crc;
}

}  // namespace

FakeAdapter::FakeAdapter(std::shared_ptr<FakePort> port) : port_(std::move(port)) {
    port_->on_write([this](const Bytes& data, FakePort&) { take(data); });
}

// The port is shared and may outlive the adapter, whose take() it would otherwise go on calling.
FakeAdapter::~FakeAdapter() { port_->on_write(nullptr); }

void FakeAdapter::start_receiver() {
    mode_ = Mode::receiver;
    port_->feed("C");
}

void FakeAdapter::reply(const std::string& bytes) {
    if (!bytes.empty()) port_->feed(bytes);
}

void FakeAdapter::take(const std::string& bytes) {
    // Only a write made up of CAN bytes alone is answered as a cancel. The bytes still go into
    // buf_ and are counted further down.
    if (mode_ != Mode::prompt && !bytes.empty() && bytes.find_first_not_of(CAN_) == std::string::npos)
        reply(cancel_answer);
    // A write may hold part of a block or several; what is incomplete waits in buf_ for the next
    // write.
    buf_ += bytes;
    for (;;) {
        if (mode_ == Mode::prompt) {
            size_t cr = buf_.find('\r');
            if (cr == std::string::npos) return;
            std::string line;
            // These control bytes are dropped, so that a command sent after them still compares
            // equal to D or U.
            for (char c : buf_.substr(0, cr))
                if (c != '\x1d' && c != '\x1b' && c != '\x15') line.push_back(c);
            buf_.erase(0, cr + 1);
            commands_.push_back(line);
            if (line == "D") {
                reply(d_answer);
            } else if (line == "U") {
                reply(u_answer);
                if (start_after_u) {
                    mode_ = Mode::receiver;
                    port_->feed_later("C", 0.2);
                }
            }
            continue;
        }
        if (mode_ == Mode::done) {
            for (char c : buf_)
                if (c == CAN_) ++cans_;
            buf_.clear();
            return;
        }
        if (buf_.empty()) return;
        const char c = buf_[0];
        if (c == SOH_ || c == STX_) {
            // Start byte, block number, its complement and two CRC bytes, around 128 or 1024 bytes
            // of data.
            const size_t need = c == SOH_ ? 133 : 1029;
            if (buf_.size() < need) return;
            std::string block = buf_.substr(0, need);
            buf_.erase(0, need);
            on_block_bytes(block);
            continue;
        }
        buf_.erase(0, 1);
        if (c == 'V') {
            verbose_ = true;
        } else if (c == 'G') {
            ++g_proposals_;
            if (accept_g && !header_done_) {
                streaming_ = true;
                reply("G");
            } else {
                reply(g_refusal);
            }
        } else if (c == EOT_) {
            ++eots_;
            auto answer = eot_answer ? eot_answer(eots_) : std::nullopt;
            if (answer) {
                reply(*answer);
            } else {
                // From here on a block 0 is the closing one. A staged answer leaves this unset, so
                // the next EOT counts as another try.
                eof_ = true;
                reply(std::string(1, ACK_) + (streaming_ ? "G" : "C"));
            }
        } else if (c == CAN_) {
            ++cans_;
        }
    }
}

void FakeAdapter::on_block_bytes(const std::string& block) {
    const size_t size = block.size() - 5;
    const auto num = static_cast<uint8_t>(block[1]);
    const auto inv = static_cast<uint8_t>(block[2]);
    const std::string payload = block.substr(3, size);
    const uint16_t crc =
        static_cast<uint16_t>(static_cast<uint8_t>(block[3 + size]) << 8 | static_cast<uint8_t>(block[4 + size]));
    if (static_cast<uint8_t>(num ^ inv) != 0xFF || check_crc(payload) != crc) {
        ++bad_blocks_;
        if (!streaming_) reply(std::string(1, NAK_));
        return;
    }
    if (!header_done_) {
        if (num != 0) {
            ++bad_blocks_;
            return;
        }
        ++header_tries_;
        auto answer = header_answer ? header_answer(header_tries_) : std::nullopt;
        if (answer) {
            reply(*answer);
            return;
        }
        size_t nul = payload.find('\0');
        name_ = payload.substr(0, nul);
        if (nul != std::string::npos) {
            std::string digits;
            for (size_t i = nul + 1; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i)
                digits.push_back(payload[i]);
            if (!digits.empty()) declared_ = std::stoll(digits);
        }
        header_done_ = true;
        reply(streaming_ ? std::string("G") : std::string(1, ACK_) + "C");
        return;
    }
    if (eof_) {
        if (num != 0) {
            ++bad_blocks_;
            return;
        }
        ++closing_tries_;
        auto answer = closing_answer ? closing_answer(closing_tries_) : std::nullopt;
        if (answer) {
            reply(*answer);
            return;
        }
        finished_ = true;
        mode_ = Mode::done;
        reply(std::string(1, ACK_) + report);
        return;
    }
    const long n = next_block_;
    // Block numbers wrap at 256, so data block 256 arrives as 0. Unless streaming, the number just
    // before the expected one is acknowledged again but not stored twice.
    if (num != static_cast<uint8_t>(n & 0xFF)) {
        if (num == static_cast<uint8_t>((n - 1) & 0xFF) && !streaming_) {
            reply(std::string(1, ACK_));  // a repeat of a block already taken
        } else {
            ++bad_blocks_;
        }
        return;
    }
    if (tries_.size() <= static_cast<size_t>(n)) tries_.resize(n + 1, 0);
    const int k = ++tries_[n];
    if (on_block) on_block(n);
    auto answer = block_answer ? block_answer(n, k) : std::nullopt;
    // Without an ACK in the answer the block isn't taken: next_block_ stays, and the same block
    // sent again arrives as try k + 1.
    if (answer && answer->find(ACK_) == std::string::npos) {
        reply(*answer);
        return;
    }
    data_ += payload;
    sizes_.push_back(size);
    ++next_block_;
    if (answer)
        reply(*answer);
    else if (!streaming_)
        reply(std::string(1, ACK_));
}

std::string FakeAdapter::name() const { return name_; }

std::string FakeAdapter::data() const {
    // Cuts off the padding of the last block: 3000 declared bytes sent as three blocks of 1024
    // arrive as 3072. With no size declared, or fewer bytes than declared, what came is returned
    // whole.
    if (declared_ >= 0 && static_cast<size_t>(declared_) <= data_.size()) return data_.substr(0, declared_);
    return data_;
}

long long FakeAdapter::declared() const { return declared_; }
bool FakeAdapter::streamed() const { return streaming_; }
bool FakeAdapter::verbose_asked() const { return verbose_; }
int FakeAdapter::g_proposals() const { return g_proposals_; }
int FakeAdapter::cans() const { return cans_; }
int FakeAdapter::eots() const { return eots_; }
int FakeAdapter::bad_blocks() const { return bad_blocks_; }
std::vector<size_t> FakeAdapter::data_block_sizes() const { return sizes_; }
std::vector<std::string> FakeAdapter::commands() const { return commands_; }
bool FakeAdapter::finished() const { return finished_; }

}  // namespace velkor::test
