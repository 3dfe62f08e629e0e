/*
 * Receives one file over a SimIo: it asks for a transfer, reads block 0 for the name and length,
 * collects numbered data blocks until EOT, then waits briefly for the closing block. One
 * ByteStream serves the whole batch, because it may hold bytes read ahead that belong to the next
 * block. Without streaming each block is answered and a damaged one is asked for again; with
 * streaming, blocks go unanswered and damage ends the batch. The fault switches in ReceiveOptions
 * are applied at the points where a real link or adapter could fail.
 */
#include "sim_ymodem.h"

#include <algorithm>

#include "sim_time.h"

namespace sim {

namespace {

constexpr char C_SOH = 0x01;
constexpr char C_STX = 0x02;
constexpr char C_EOT = 0x04;
constexpr char C_ACK = 0x06;
constexpr char C_NAK = 0x15;
constexpr char C_CAN = 0x18;

// How long the rest of a block may take once its first byte came.
constexpr double BLOCK_TIME = 5.0;
// How long the sender may stay silent in the middle of a transfer.
constexpr double IDLE_LIMIT = 60.0;
// How long to offer the closing block 0 once the file has ended.
constexpr double CLOSING_WAIT = 5.0;

// Each entry is the CRC of one byte value on its own, worked out bit by bit with the polynomial
// 0x1021. For i = 1 the set bit reaches the top after seven shifts and the eighth step leaves
// 0x1021.
struct CrcTable {
    uint16_t entry[256];
    CrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t r = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
            entry[i] = r;
        }
    }
};

void put(SimIo& io, char c) { io.send(std::string(1, c)); }

// Two CANs, because a receiver may take a single one for line noise; the loops below ask for two
// themselves.
void cancel_both(SimIo& io) { io.send(std::string(2, C_CAN)); }

// The receive loops treat damaged and incomplete alike: anything but ok is refused or ends the
// batch.
enum class BlockRead { ok, damaged, incomplete };

// The rest of a block whose first byte (SOH or STX) has been read.
BlockRead read_block(ByteStream& in, char head, unsigned& number, std::string& payload) {
    const size_t size = head == C_SOH ? 128 : 1024;
    std::string rest;
    // The 4 extra bytes are the block number, its complement and the two CRC bytes, high byte
    // first.
    if (!in.get_n(rest, size + 4, BLOCK_TIME)) return BlockRead::incomplete;
    const auto n = static_cast<uint8_t>(rest[0]);
    const auto inverse = static_cast<uint8_t>(rest[1]);
    // The number must come with its complement: 0x01 goes with 0xFE, which XOR to 0xFF.
    if (static_cast<uint8_t>(n ^ inverse) != 0xFF) return BlockRead::damaged;
    payload = rest.substr(2, size);
    const uint16_t crc = static_cast<uint16_t>((static_cast<uint8_t>(rest[size + 2]) << 8) |
                                               static_cast<uint8_t>(rest[size + 3]));
    if (ymodem_crc(payload) != crc) return BlockRead::damaged;
    number = n;
    return BlockRead::ok;
}

// Block 0: the name up to a NUL, then the length in decimal up to a blank or
// NUL (lrzsz adds the date and mode after it).
void parse_header(const std::string& payload, ReceiveResult& r) {
    // For "a.bin", NUL, "1500 " the name is a.bin and the length 1500. Without a NUL the whole
    // payload becomes the name and the length stays -1.
    size_t nul = payload.find('\0');
    r.name = payload.substr(0, nul);
    r.declared = -1;
    if (nul == std::string::npos) return;
    long long v = 0;
    bool any = false;
    for (size_t i = nul + 1; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
        // Checked before the multiplication, so v cannot overflow however many digits come; the
        // length then counts as absent.
        if (v > 1'000'000'000'000LL) return;  // no length a simulated adapter takes
        v = v * 10 + (payload[i] - '0');
        any = true;
    }
    if (any) r.declared = v;
}

using Outcome = ReceiveResult::Outcome;

// Ends the batch early: `reason` says why it did not end as done.
ReceiveResult finish(ReceiveResult& r, Outcome outcome, std::string reason) {
    // The result is moved out of r, so a caller must return at once and not read r afterwards.
    r.outcome = outcome;
    r.reason = std::move(reason);
    return std::move(r);
}

}  // namespace

uint16_t ymodem_crc(const std::string& data) {
    static const CrcTable table;
    uint16_t crc = 0;
    // The high byte of the CRC so far, XORed with the next byte, picks the entry. A lone byte 0x01
    // gives entry[1], 0x1021.
    for (unsigned char b : data) crc = static_cast<uint16_t>((crc << 8) ^ table.entry[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

bool ByteStream::fill(double timeout) {
    std::string chunk = io_.recv(timeout < 0 ? 0 : timeout);
    if (chunk.empty()) return false;
    if (pos_ >= buf_.size()) {
        buf_ = std::move(chunk);
        pos_ = 0;
    } else {
        buf_.erase(0, pos_);
        pos_ = 0;
        buf_ += chunk;
    }
    return true;
}

// A buffered byte is returned even when the timeout is 0. The cast keeps a byte 0xFF at 255, apart
// from the -1 for none.
int ByteStream::get(double timeout) {
    const double deadline = now() + timeout;
    while (pos_ >= buf_.size()) {
        double left = deadline - now();
        if (left <= 0) return -1;
        fill(left);
    }
    return static_cast<uint8_t>(buf_[pos_++]);
}

// One deadline covers the whole run, however many pieces it comes in. After a failure the bytes
// already taken are gone from the stream.
bool ByteStream::get_n(std::string& out, size_t n, double timeout) {
    const double deadline = now() + timeout;
    out.clear();
    while (out.size() < n) {
        if (pos_ < buf_.size()) {
            size_t take = std::min(n - out.size(), buf_.size() - pos_);
            out.append(buf_, pos_, take);
            pos_ += take;
            continue;
        }
        double left = deadline - now();
        if (left <= 0) return false;
        fill(left);
    }
    return true;
}

// Each chunk that arrives starts the quiet period afresh, while the end time stays fixed, so a
// sender that never pauses cannot hold this up for good.
size_t ByteStream::drain(double quiet, double longest) {
    size_t dropped = buf_.size() - pos_;
    buf_.clear();
    pos_ = 0;
    const double end = now() + longest;
    for (;;) {
        double left = std::min(quiet, end - now());
        if (left <= 0) break;
        std::string chunk = io_.recv(left);
        if (chunk.empty()) break;
        dropped += chunk.size();
    }
    return dropped;
}

ReceiveResult ymodem_receive(SimIo& io, const ReceiveOptions& o) {
    ReceiveResult r;
    ByteStream in(io);
    char request = o.first_request == 'G' ? 'G' : 'C';
    bool streaming = request == 'G';

    if (o.first_delay > 0) pause(o.first_delay);
    put(io, request);

    // --- block 0 ---
    const double began = now();
    double asked = began;
    int cans = 0;
    double t0 = 0;
    for (;;) {
        // Tested on every turn, so stray bytes cannot keep the wait going past the limit.
        if (now() - began > o.give_up_after) return finish(r, Outcome::timed_out, "no file came");
        // A short wait, so that the request can be repeated on time.
        int b = in.get(0.1);
        if (b < 0) {
            if (now() - asked >= o.request_every) {
                put(io, request);
                asked = now();
            }
            continue;
        }
        if (b == C_CAN) {
            // The two CANs must follow each other with no other byte between them; silence between
            // them does not matter.
            if (++cans >= 2) return finish(r, Outcome::sender_cancelled, "the computer cancelled");
            continue;
        }
        cans = 0;
        if (b == 'V') {
            r.verbose = true;
        } else if (b == 'G' && request == 'C') {
            // When streaming is not allowed the proposal gets no answer, and the repeated request
            // stays "C".
            if (o.allow_streaming) {
                streaming = true;
                request = 'G';
                put(io, 'G');
                asked = now();
            }
        } else if (b == C_SOH || b == C_STX) {
            unsigned number = 0;
            std::string payload;
            BlockRead got = read_block(in, static_cast<char>(b), number, payload);
            // A sound block with another number is refused like a damaged one, as nothing can be
            // stored before the name is known.
            if (got == BlockRead::ok && number == 0) {
                parse_header(payload, r);
                t0 = now();
                break;
            }
            if (streaming) {
                cancel_both(io);
                return finish(r, Outcome::we_cancelled, "the file name came damaged");
            }
            // The rest of the bad block must be gone before the NAK, or its bytes could be read as
            // the start of a new block.
            in.drain(0.2, 2.0);
            put(io, C_NAK);
            ++r.repeats;
        }
    }
    r.streamed = streaming;
    if (r.name.empty()) {
        // An empty batch: nothing to take.
        put(io, C_ACK);
        return finish(r, Outcome::timed_out, "no file in the batch");
    }
    // When streaming, the "G" that follows is the only answer to block 0.
    if (!streaming) put(io, C_ACK);
    put(io, request);
    asked = now();

    // --- data ---
    uint8_t expected = 1;
    int naks_left = o.nak_times;
    int eots = 0;
    double active = now();
    cans = 0;
    for (;;) {
        int b = in.get(0.1);
        if (b < 0) {
            if (now() - active > IDLE_LIMIT) return finish(r, Outcome::timed_out, "the transfer stalled");
            // Our request may have been taken for something else: say it again
            // until the first data block comes.
            if (r.blocks == 0 && now() - asked >= o.request_every) {
                put(io, request);
                asked = now();
            }
            continue;
        }
        active = now();
        if (b == C_CAN) {
            if (++cans >= 2) return finish(r, Outcome::sender_cancelled, "the computer cancelled");
            continue;
        }
        cans = 0;
        if (b == C_EOT) {
            ++eots;
            // Called before the EOT switches are looked at, so refused and unanswered EOTs count
            // too.
            if (o.on_eot) o.on_eot();
            if (o.eot == "vanish") return finish(r, Outcome::vanished, "gone at the end of the file");
            if (o.eot == "silent") continue;
            if (o.eot_delay > 0) pause(o.eot_delay);
            if (o.eot == "nak" || (o.eot == "nak_first" && eots == 1)) {
                put(io, C_NAK);
                continue;
            }
            put(io, C_ACK);
            break;
        }
        if (b != C_SOH && b != C_STX) continue;  // line noise between blocks
        unsigned number = 0;
        std::string payload;
        BlockRead got = read_block(in, static_cast<char>(b), number, payload);
        if (got != BlockRead::ok) {
            if (streaming) {
                cancel_both(io);
                // Named by the running count, not the number on the wire, which starts again at 0
                // after 255.
                return finish(r, Outcome::we_cancelled, "block " + std::to_string(r.blocks + 1) + " came damaged");
            }
            in.drain(0.2, 2.0);
            put(io, C_NAK);
            ++r.repeats;
            continue;
        }
        // The count of blocks tells this from data block 256, which also carries the number 0 but
        // comes when 255 have been taken.
        if (number == 0 && r.blocks == 0 && !streaming) {
            // Block 0 again: our answer to it got lost.
            ++r.repeats;
            put(io, C_ACK);
            put(io, request);
            continue;
        }
        if (number == expected) {
            const long count = r.blocks + 1;
            // Count is at least 1, so a switch left at 0 never matches. The block that triggers it
            // is not stored.
            if (o.vanish_at_block == count) {
                return finish(r, Outcome::vanished, "gone at block " + std::to_string(count));
            }
            if (o.cancel_at_block == count) {
                cancel_both(io);
                return finish(r, Outcome::we_cancelled, "stopped at block " + std::to_string(count));
            }
            // A refusal means nothing to a streaming sender, which never
            // listens for one.
            if (!streaming && o.nak_block == count && naks_left > 0) {
                --naks_left;
                ++r.repeats;  // it will come again
                put(io, C_NAK);
                continue;
            }
            if (o.block_delay > 0) pause(o.block_delay);
            r.data += payload;
            r.blocks = count;
            ++expected;
            if (!streaming) put(io, C_ACK);
            continue;
        }
        // The cast makes the step back wrap: with expected at 0 the previous block is 255, where a
        // plain subtraction would give -1 and never match.
        if (!streaming && number == static_cast<uint8_t>(expected - 1)) {
            ++r.repeats;  // it came again: our ACK was lost
            put(io, C_ACK);
            continue;
        }
        // A gap cannot be mended, since a NAK asks only for the latest block: with 5 expected, a 7
        // ends the batch.
        cancel_both(io);
        return finish(r, Outcome::we_cancelled, "block " + std::to_string(number) + " came out of order");
    }
    r.seconds = now() - t0;
    // The last block is padded to full size: a file of 1500 bytes in two blocks of 1024 arrives as
    // 2048 and is cut here. Data shorter than declared stays as it is, which lets handle_update
    // see that the file ended early.
    if (r.declared >= 0 && static_cast<size_t>(r.declared) <= r.data.size())
        r.data.resize(static_cast<size_t>(r.declared));

    // --- end of batch: offer to take another file; the sender closes with an
    // empty block 0 (or simply stops) ---
    put(io, request);
    // The file is already complete, so silence or a cancel from here on still ends as done.
    const double until = now() + CLOSING_WAIT;
    while (now() < until) {
        int b = in.get(0.1);
        if (b < 0) continue;
        if (b == C_CAN) {
            if (++cans >= 2) break;
            continue;
        }
        cans = 0;
        if (b == C_EOT) {  // our ACK of the EOT went missing
            put(io, C_ACK);
            continue;
        }
        if (b != C_SOH && b != C_STX) continue;
        unsigned number = 0;
        std::string payload;
        if (read_block(in, static_cast<char>(b), number, payload) == BlockRead::ok && number == 0) {
            put(io, C_ACK);
            break;
        }
        in.drain(0.2, 1.0);
        put(io, C_NAK);
    }
    r.outcome = Outcome::done;
    return r;
}

}  // namespace sim
