/*
 * Drives YmodemSender against a scripted adapter on a fake port and checks both the bytes written
 * and the outcome. A Rig joins the three: a test scripts the adapter's answers, runs the sender,
 * then compares the port's recorded writes, the file the adapter received and the collected
 * progress with what it expects. In the answer hooks, std::nullopt leaves the adapter to its
 * normal answer and an empty string keeps it silent. Hooks have to be set before the transfer
 * runs. Transfers go in two modes: one acknowledged block at a time, or streamed in batches of 16
 * blocks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
#include "firmware/fake_adapter.h"
#include "firmware/ymodem.h"
#include "support/fake_port.h"

namespace velkor {
namespace {

using test::FakeAdapter;
using test::FakePort;

// Strings rather than chars, so that scripted answers can be joined with +, as in CAN_S + "x" +
// CAN_S + ACK_S.
const std::string ACK_S(1, '\x06');
const std::string NAK_S(1, '\x15');
const std::string CAN_S(1, '\x18');
const std::string EOT_S(1, '\x04');

// Waits short enough to run through every retry quickly. The scripted adapter
// answers inside the write that it answers, so no wait here depends on timing.
YmodemSender::Waits quick() {
    YmodemSender::Waits w;
    w.start = 0.3;
    w.proposal = 0.2;
    w.block = 0.1;
    w.after_header = 0.3;
    w.eot = 0.1;
    w.eot_streaming = 0.1;
    w.end_of_batch = 0.2;
    w.closing = 0.1;
    return w;
}

// Byte i is i * 7 plus i / 251, cut to 8 bits. The first term alone repeats every 256 bytes, which
// would make all 1024-byte chunks equal and hide a lost or swapped block. The second breaks that:
// byte 0 is 0, while byte 1024 is 7168 + 4, cut to 4. A shorter pattern is a prefix of a longer
// one.
std::string pattern(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    return s;
}

// Members are built in the order they are declared: the adapter and the sender both need the port,
// and the sender's callback fills `progress`. That callback holds `this`, so a Rig has to stay
// where it was built.
struct Rig {
    // The default port is made anew for each Rig, because a default argument is evaluated at every
    // call; recorded writes do not carry over between cases.
    explicit Rig(bool streaming, std::shared_ptr<FakePort> p = std::make_shared<FakePort>(), bool verbose = false)
        : port(std::move(p)), adapter(port),
          sender(port, [this](long long d, long long t) { progress.emplace_back(d, t); }, verbose) {
        // Decides whether the adapter agrees to streaming. The sender still has to propose it, and
        // over FakeBlePort it does not.
        adapter.accept_g = streaming;
        sender.waits = quick();
    }
    std::shared_ptr<FakePort> port;
    FakeAdapter adapter;
    std::vector<std::pair<long long, long long>> progress;
    YmodemSender sender;

    // Runs `send` and returns the TransferError text, or "" when it succeeded.
    std::string run(const Bytes& data, const std::string& name = "firmware.vfw", bool start = true) {
        // With `start` false the receiver stays silent, which is how a test gets a transfer that
        // cannot begin.
        if (start) adapter.start_receiver();
        try {
            // Only a TransferError becomes text. Other exceptions leave this method, so the tests
            // for port errors and interrupts call send() themselves.
            sender.send(name, data);
        } catch (const TransferError& e) {
            return e.what();
        }
        return "";
    }

    // Compares whole writes. A block sent inside a streamed batch of several blocks is not
    // counted, so this suits block 0, the EOT, the closing block and data sent one block at a
    // time.
    int writes_of(const Bytes& bytes) const {
        int n = 0;
        for (const auto& w : port->writes()) n += w == bytes;
        return n;
    }
};

TEST(Crc16, PublishedValues) {
    EXPECT_EQ(crc16("123456789"), 0x31C3u);
    EXPECT_EQ(crc16("A"), 0x58E5u);
    // The register starts at 0, so empty input and any run of zero bytes both give 0. The closing
    // block's two zero CRC bytes below follow from this.
    EXPECT_EQ(crc16(""), 0u);
    EXPECT_EQ(crc16(Bytes(128, '\0')), 0u);
    // A byte above 0x7F is negative where char is signed; the result must come from the value 0xFF
    // all the same.
    EXPECT_EQ(crc16(Bytes(1, '\xff')), 0x1EF0u);
}

TEST(YmodemBlock, Framing) {
    // The closing block 0.
    Bytes closing = YmodemSender::_block(0, "");
    // The lengths are given because the literals hold NUL bytes, which would otherwise end the
    // string early.
    EXPECT_EQ(closing, Bytes("\x01\x00\xff", 3) + Bytes(128, '\0') + Bytes(2, '\0'));

    // Block 0 for firmware.vfw and 1000 bytes.
    Bytes header = YmodemSender::_block(0, Bytes("firmware.vfw\0" "1000\0", 18));
    // 128 bytes of field plus 5 of framing: head, number, its complement and two CRC bytes.
    ASSERT_EQ(header.size(), 133u);
    EXPECT_EQ(header.substr(0, 3), Bytes("\x01\x00\xff", 3));
    // 18 is 12 for the name, a NUL, 4 digits and a NUL. The literal is split after the first NUL
    // because "\01000" would be read as the octal escape \010 followed by "00".
    EXPECT_EQ(header.substr(3, 18), Bytes("firmware.vfw\0" "1000\0", 18));
    // Block 0 is filled up with zeros, 128 - 18 = 110 of them, where data blocks use 0x1A.
    EXPECT_EQ(header.substr(21, 110), Bytes(110, '\0'));
    // The CRC covers the padded field alone, not the three bytes before it, and goes out high byte
    // first.
    unsigned crc = crc16(header.substr(3, 128));
    EXPECT_EQ(static_cast<uint8_t>(header[131]), crc >> 8);
    EXPECT_EQ(static_cast<uint8_t>(header[132]), crc & 0xFF);

    struct Case {
        long long number;
        size_t payload;
        char head;
        size_t field;
        uint8_t num_byte;
    };
    // Up to 128 payload bytes take the short field and 129 already takes the long one, with 895
    // bytes of padding. The number byte is the block number modulo 256: 256 gives 0 and 513 gives
    // 1. Block 256 must still get 0x1A padding, so the choice of padding follows the full number
    // and not the byte sent.
    for (Case c : {Case{1, 1000, '\x02', 1024, 1}, Case{1, 128, '\x01', 128, 1}, Case{2, 129, '\x02', 1024, 2},
                   Case{3, 1, '\x01', 128, 3}, Case{4, 1024, '\x02', 1024, 4}, Case{255, 0, '\x01', 128, 255},
                   Case{256, 5, '\x01', 128, 0}, Case{513, 1024, '\x02', 1024, 1}}) {
        SCOPED_TRACE(std::to_string(c.number) + "/" + std::to_string(c.payload));
        Bytes payload = pattern(c.payload);
        Bytes b = YmodemSender::_block(c.number, payload);
        ASSERT_EQ(b.size(), c.field + 5);
        EXPECT_EQ(b[0], c.head);
        EXPECT_EQ(static_cast<uint8_t>(b[1]), c.num_byte);
        EXPECT_EQ(static_cast<uint8_t>(b[2]), 255 - c.num_byte);
        EXPECT_EQ(b.substr(3, c.payload), payload);
        EXPECT_EQ(b.substr(3 + c.payload, c.field - c.payload), Bytes(c.field - c.payload, '\x1a'));
        unsigned crc = crc16(b.substr(3, c.field));
        EXPECT_EQ(static_cast<uint8_t>(b[3 + c.field]), crc >> 8);
        EXPECT_EQ(static_cast<uint8_t>(b[4 + c.field]), crc & 0xFF);
    }
    // One byte more than the largest field is an error of the caller; the payload is not cut to
    // fit.
    EXPECT_THROW(YmodemSender::_block(1, Bytes(1025, 'x')), std::invalid_argument);
}

TEST(YmodemSend, DeliversEverySizeBothWays) {
    for (bool streaming : {false, true}) {
        // The sizes sit on both sides of each change: empty, the 128-byte field, the 1024-byte
        // field, exactly one full batch of 16 blocks, and three batches whose last block is a
        // short one.
        for (size_t size : {0, 1, 128, 129, 1023, 1024, 1025, 3000, 16 * 1024, 40 * 1024 + 7}) {
            SCOPED_TRACE((streaming ? "streaming, " : "one block at a time, ") + std::to_string(size));
            Rig rig(streaming);
            Bytes data = pattern(size);
            ASSERT_EQ(rig.run(data), "");
            EXPECT_EQ(rig.sender.streaming, streaming);
            EXPECT_TRUE(rig.adapter.finished());
            EXPECT_EQ(rig.adapter.bad_blocks(), 0);
            EXPECT_EQ(rig.adapter.name(), "firmware.vfw");
            EXPECT_EQ(rig.adapter.declared(), static_cast<long long>(size));
            EXPECT_EQ(rig.adapter.data(), data);

            // Every full chunk in an STX block; a last chunk of up to 128 bytes in a SOH block.
            std::vector<size_t> expected;
            // For 1025 bytes this gives 1024 and then 128 for the single byte left; for 3000 it
            // gives three times 1024, since the last 952 bytes do not fit a short block.
            for (size_t left = size; left > 0; left -= std::min<size_t>(left, 1024))
                expected.push_back(left >= 1024 ? 1024 : (left <= 128 ? 128 : 1024));
            EXPECT_EQ(rig.adapter.data_block_sizes(), expected);

            const size_t blocks = expected.size();
            // Progress comes once per batch when streaming, once per block otherwise. The batches
            // are rounded up: 41 blocks give (41 + 15) / 16 = 3, and no blocks give 0.
            const size_t calls = streaming ? (blocks + 15) / 16 : blocks;
            ASSERT_EQ(rig.progress.size(), calls);
            // An empty file reports no progress, and back() on an empty vector is undefined.
            if (calls) {
                // The last report gives the size of the file, without the padding of the last
                // block.
                EXPECT_EQ(rig.progress.back(), std::make_pair((long long)size, (long long)size));
            }
            EXPECT_EQ(rig.sender.write_times.size(), streaming ? calls : 0u);
            // Only acknowledged blocks are flushed: block 0 and the data one at a
            // time, the closing block always.
            EXPECT_EQ(rig.port->flushes(), streaming ? 1 : static_cast<int>(blocks) + 2);
            EXPECT_EQ(rig.adapter.eots(), 1);
        }
    }
}

TEST(YmodemSend, StreamsInBatchesOf16) {
    Rig rig(true);
    ASSERT_EQ(rig.run(pattern(40 * 1024)), "");
    std::vector<size_t> sizes;
    for (const auto& w : rig.port->writes()) sizes.push_back(w.size());
    // "G", block 0 on its own, three batches, EOT, the closing block.
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 133, 16 * 1029, 16 * 1029, 8 * 1029, 1, 133}));
    ASSERT_EQ(rig.progress.size(), 3u);
    EXPECT_EQ(rig.progress[0].first, 16 * 1024);
    EXPECT_EQ(rig.progress[1].first, 32 * 1024);
    EXPECT_EQ(rig.progress[2].first, 40 * 1024);
    EXPECT_EQ(rig.sender.write_times.size(), 3u);
    EXPECT_EQ(rig.sender.batch, 16);
}

TEST(YmodemSend, VerboseAsksForMeasurements) {
    Rig rig(true, std::make_shared<FakePort>(), true);
    ASSERT_EQ(rig.run(pattern(10)), "");
    auto w = rig.port->writes();
    ASSERT_GE(w.size(), 2u);
    // The request for measurements is a write of its own and comes before the proposal to stream.
    EXPECT_EQ(w[0], "V");
    EXPECT_EQ(w[1], "G");
    EXPECT_TRUE(rig.adapter.verbose_asked());
}

TEST(YmodemSend, NeverStreamsOverLowEnergy) {
    // The adapter would agree to stream here, so it is the sender's own choice, made from the
    // port, that is tested.
    Rig rig(true, std::make_shared<test::FakeBlePort>());
    ASSERT_EQ(rig.run(pattern(5000)), "");
    EXPECT_FALSE(rig.sender.streaming);
    EXPECT_EQ(rig.adapter.g_proposals(), 0);
    // The first thing written is the file name, not a proposal.
    EXPECT_EQ(rig.port->writes().front().size(), 133u);
    EXPECT_TRUE(rig.sender.write_times.empty());
    EXPECT_EQ(rig.adapter.data(), pattern(5000));
}

TEST(YmodemSend, RepeatedCsMeanOneBlockAtATime) {
    Rig rig(false);
    // The adapter answers the one "G" with three start bytes. The sender must settle for single
    // blocks without proposing again, and the spare bytes must not disturb the data.
    rig.adapter.g_refusal = "CCC";
    ASSERT_EQ(rig.run(pattern(3000)), "");
    EXPECT_FALSE(rig.sender.streaming);
    EXPECT_EQ(rig.adapter.g_proposals(), 1);
    EXPECT_EQ(rig.adapter.data(), pattern(3000));
}

TEST(YmodemSend, StreamedHeaderIsNotAcknowledged) {
    // An ACK before the "G" that starts the data is ignored; the header goes
    // out once, without a flush.
    Rig rig(true);
    // The literal is split because "\x06C" would be read as one longer hex escape.
    rig.adapter.header_answer = [](int) -> std::optional<std::string> { return "\x06" "CG"; };
    ASSERT_EQ(rig.run(pattern(2000)), "");
    EXPECT_TRUE(rig.sender.streaming);
    EXPECT_EQ(rig.writes_of(YmodemSender::_block(0, Bytes("firmware.vfw\0" "2000\0", 18))), 1);
}

TEST(YmodemSend, RefusedBlockIsSentAgain) {
    Rig rig(false);
    // `n` is the block number and `k` counts how often that block has arrived. Block 3 is refused
    // twice and taken the third time; block 4 meets silence once. That makes 3 and 2 writes below.
    rig.adapter.block_answer = [](long n, int k) -> std::optional<std::string> {
        if (n == 3 && k <= 2) return NAK_S;
        if (n == 4 && k == 1) return std::string("");  // no answer at all
        return std::nullopt;
    };
    ASSERT_EQ(rig.run(pattern(5 * 1024)), "");
    // Data block n starts at byte (n - 1) * 1024, so block 3 starts at 2048 and block 4 at 3072.
    EXPECT_EQ(rig.writes_of(YmodemSender::_block(3, pattern(5 * 1024).substr(2048, 1024))), 3);
    EXPECT_EQ(rig.writes_of(YmodemSender::_block(4, pattern(5 * 1024).substr(3072, 1024))), 2);
    EXPECT_EQ(rig.adapter.data(), pattern(5 * 1024));
}

TEST(YmodemSend, GivesUpAfterTheRetries) {
    // One way for the adapter to fail, with the error it must lead to and how often the write in
    // question may appear in all, the first attempt included.
    struct Case {
        std::string what;
        std::function<void(FakeAdapter&)> stage;
        std::string message;
        Bytes repeated;  // the bytes written over and over
        int times;
    };
    // 300 full blocks, so that block 256, where the number byte wraps to 0, comes in the middle of
    // the file. The size in block 0 is therefore 307200.
    const Bytes data = pattern(300 * 1024);
    // Block 0, data blocks and the EOT get 10 attempts, the closing block 3. The garbage answer
    // holds two CAN with another byte between them, so it must count as no answer and not as a
    // cancel. In the last case block 0 was acknowledged, so it must not be sent again while the
    // start byte is awaited.
    const std::vector<Case> cases = {
        {"block 3 refused every time",
         [](FakeAdapter& a) {
             a.block_answer = [](long n, int) -> std::optional<std::string> {
                 return n == 3 ? std::optional<std::string>(NAK_S) : std::nullopt;
             };
         },
         "no answer from the adapter for block 3", YmodemSender::_block(3, data.substr(2048, 1024)), 10},
        {"garbage instead of an answer to block 2",
         [](FakeAdapter& a) {
             a.block_answer = [](long n, int) -> std::optional<std::string> {
                 return n == 2 ? std::optional<std::string>("\x01\xff?C\x18x\x18G") : std::nullopt;
             };
         },
         "no answer from the adapter for block 2", YmodemSender::_block(2, data.substr(1024, 1024)), 10},
        {"block 256 never answered",
         [](FakeAdapter& a) {
             a.block_answer = [](long n, int) -> std::optional<std::string> {
                 return n == 256 ? std::optional<std::string>("") : std::nullopt;
             };
         },
         "no answer from the adapter for block 256", YmodemSender::_block(256, data.substr(255 * 1024, 1024)), 10},
        {"file name never answered",
         [](FakeAdapter& a) { a.header_answer = [](int) -> std::optional<std::string> { return ""; }; },
         "no answer from the adapter for the file name",
         YmodemSender::_block(0, Bytes("firmware.vfw\0" "307200\0", 20)), 10},
        {"closing block never answered",
         [](FakeAdapter& a) { a.closing_answer = [](int) -> std::optional<std::string> { return NAK_S; }; },
         "no answer from the adapter for the end of the transfer", YmodemSender::_block(0, ""), 3},
        {"EOT refused every time",
         [](FakeAdapter& a) { a.eot_answer = [](int) -> std::optional<std::string> { return NAK_S; }; },
         "the adapter did not confirm the end of the file", EOT_S, 10},
        {"EOT never answered",
         [](FakeAdapter& a) { a.eot_answer = [](int) -> std::optional<std::string> { return ""; }; },
         "the adapter did not confirm the end of the file", EOT_S, 10},
        {"file name taken but no start byte",
         [](FakeAdapter& a) { a.header_answer = [](int) -> std::optional<std::string> { return ACK_S; }; },
         "the adapter did not accept the file", YmodemSender::_block(0, Bytes("firmware.vfw\0" "307200\0", 20)),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(false);
        c.stage(rig.adapter);
        EXPECT_EQ(rig.run(data), c.message);
        EXPECT_EQ(rig.writes_of(c.repeated), c.times);
    }
    // Block 256 carries the number byte 0x00.
    EXPECT_EQ(static_cast<uint8_t>(YmodemSender::_block(256, "x")[1]), 0u);
}

TEST(YmodemSend, StartAndStreamingHeader) {
    {
        Rig rig(false);
        EXPECT_EQ(rig.run(pattern(10), "firmware.vfw", /*start=*/false), "the adapter did not start the transfer");
        // Until the adapter has sent a start byte the sender writes nothing, not even a proposal.
        EXPECT_TRUE(rig.port->writes().empty());
    }
    {
        Rig rig(true);
        // When streaming, the ACK for block 0 is ignored, so without a "G" after it the file
        // counts as not accepted.
        rig.adapter.header_answer = [](int) -> std::optional<std::string> { return ACK_S; };
        EXPECT_EQ(rig.run(pattern(10)), "the adapter did not accept the file");
    }
}

TEST(YmodemSend, CancelRules) {
    {
        // Two CAN in a row while waiting: cancelled.
        Rig rig(false);
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            return n == 2 ? std::optional<std::string>(CAN_S + CAN_S) : std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(5000)), "the adapter cancelled the transfer");
    }
    {
        // CAN, something else, CAN: not a cancel; the ACK after them counts.
        Rig rig(false);
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            return n == 2 ? std::optional<std::string>(CAN_S + "x" + CAN_S + ACK_S) : std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(5000)), "");
        EXPECT_EQ(rig.adapter.data(), pattern(5000));
    }
    {
        // An awaited byte before a second CAN wins.
        Rig rig(false);
        // The CAN left behind the ACK stands alone before the answer to block 2, so it must not
        // end the transfer either.
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            return n == 1 ? std::optional<std::string>(CAN_S + ACK_S + CAN_S) : std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(3000)), "");
    }
    {
        // Streaming: two CAN anywhere among the bytes waiting after a write.
        Rig rig(true);
        // This check is looser than the one made while waiting: the two CAN need not be
        // neighbours. Block 20 lies in the second batch, which holds blocks 17 to 32.
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            return n == 20 ? std::optional<std::string>(CAN_S + "GG" + CAN_S) : std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(40 * 1024)), "the adapter cancelled the transfer");
        // Found after the second batch; the third never went out.
        EXPECT_EQ(rig.sender.write_times.size(), 2u);
        EXPECT_EQ(rig.progress.size(), 1u);
    }
    {
        // Streaming: one CAN among them is not enough.
        Rig rig(true);
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            return n == 20 ? std::optional<std::string>(CAN_S + "GG") : std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(40 * 1024)), "");
    }
}

TEST(YmodemSend, TwoCanSplitAcrossChecksCancel) {
    // Batches of 16 blocks: block 32 ends the second batch's check, block 33
    // begins the third's.
    {
        // CAN at the end of one check, CAN at the start of the next.
        Rig rig(true);
        // Read one after the other, the answers give ACK CAN, then CAN ACK: the pair is only seen
        // if the sender remembers that the last check ended in a CAN.
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            if (n == 32) return ACK_S + CAN_S;
            if (n == 33) return CAN_S + ACK_S;
            return std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(60 * 1024)), "the adapter cancelled the transfer");
        // The third batch was already written when its check completed the pair; the fourth,
        // blocks 49 to 60, must not follow.
        EXPECT_EQ(rig.sender.write_times.size(), 3u);
    }
    {
        // The same with another byte between them: no cancel.
        Rig rig(true);
        // Neither check holds two CAN by itself, and the "x" parts the one carried over from the
        // one after it. Within a single check such a gap would not matter; across two checks it
        // does.
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            if (n == 32) return ACK_S + CAN_S;
            if (n == 33) return "x" + ACK_S;
            if (n == 34) return CAN_S + ACK_S;
            return std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(60 * 1024)), "");
        EXPECT_EQ(rig.sender.write_times.size(), 4u);
    }
    {
        // The first CAN in the check after the last batch, the second while
        // the end of the file waits for its answer: cancelled at once rather
        // than after every EOT has gone unanswered.
        Rig rig(true);
        // Block 40 is the last one, so no later batch check can find the second CAN. The state has
        // to carry over into the wait for the EOT's answer.
        rig.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
            if (n == 40) return ACK_S + CAN_S;
            return std::nullopt;
        };
        rig.adapter.eot_answer = [](int) -> std::optional<std::string> { return CAN_S; };
        EXPECT_EQ(rig.run(pattern(40 * 1024)), "the adapter cancelled the transfer");
        EXPECT_EQ(rig.writes_of(EOT_S), 1);
    }
    {
        // A CAN left from one wait and a CAN in the next are kept apart by
        // the answer between them.
        Rig rig(true);
        // The bytes read are CAN, then NAK CAN for every further EOT. No two CAN are neighbours,
        // so all 10 attempts are used up and the error is the missing confirmation, not a cancel.
        rig.adapter.eot_answer = [](int k) -> std::optional<std::string> {
            return k == 1 ? std::optional<std::string>(CAN_S) : std::optional<std::string>(NAK_S + CAN_S);
        };
        EXPECT_EQ(rig.run(pattern(3000)), "the adapter did not confirm the end of the file");
        EXPECT_EQ(rig.writes_of(EOT_S), 10);
    }
}

TEST(YmodemSend, EndOfFileAndBatch) {
    {
        // A refused first EOT and an acknowledged second end the file normally.
        Rig rig(false);
        rig.adapter.eot_answer = [](int n) -> std::optional<std::string> {
            return n == 1 ? std::optional<std::string>(NAK_S) : std::nullopt;
        };
        EXPECT_EQ(rig.run(pattern(100)), "");
        EXPECT_EQ(rig.adapter.eots(), 2);
        EXPECT_TRUE(rig.adapter.finished());
    }
    {
        // No start byte after the EOT: done, without the closing block.
        Rig rig(true);
        // The ACK confirms the file itself, so the missing start byte is no failure. Once a start
        // byte has come and the closing block is sent, though, that block must be acknowledged or
        // the transfer fails.
        rig.adapter.eot_answer = [](int) -> std::optional<std::string> { return ACK_S; };
        EXPECT_EQ(rig.run(pattern(100)), "");
        EXPECT_FALSE(rig.adapter.finished());
        EXPECT_EQ(rig.port->writes().back(), EOT_S);
    }
    {
        // Empty data: length "0", no data block, no progress, then the EOT.
        Rig rig(false);
        EXPECT_EQ(rig.run(""), "");
        EXPECT_EQ(rig.adapter.declared(), 0);
        EXPECT_TRUE(rig.adapter.data_block_sizes().empty());
        EXPECT_TRUE(rig.progress.empty());
        EXPECT_EQ(rig.adapter.eots(), 1);
    }
}

TEST(YmodemSend, FileNameIsAscii) {
    Rig rig(false);
    ASSERT_EQ(rig.run("abc", "f\xC3\xBCr \xE2\x82\xAC.vfw"), "");
    // The two bytes of the first non-ASCII character and the three of the second each become a
    // single "?": replacement goes by character, not by byte.
    EXPECT_EQ(rig.adapter.name(), "f?r ?.vfw");
    // A name too long for one block gives way to the length.
    Rig longer(false);
    ASSERT_EQ(longer.run("abc", std::string(2000, 'n')), "");
    // The name, a NUL, the digit "3" and a NUL must fit in 1024 bytes, which leaves 1021 for the
    // name. The length survives whole.
    EXPECT_EQ(longer.adapter.name(), std::string(1024 - 3, 'n'));
    EXPECT_EQ(longer.adapter.declared(), 3);
}

TEST(YmodemSend, PortErrorsPassUnchanged) {
    Rig rig(true);
    // Block 3 is in the first batch, so the link is lost while streaming is under way.
    rig.adapter.on_block = [&](long n) {
        if (n == 3) rig.port->lose_link("device disconnected");
    };
    rig.adapter.start_receiver();
    EXPECT_THROW(rig.sender.send("firmware.vfw", pattern(40 * 1024)), PortError);

    Rig slow(false);
    slow.adapter.on_block = [&](long n) {
        if (n == 2) slow.port->lose_link("device disconnected");
    };
    // Block 2 also gets no answer, so the sender is waiting when the link is gone. The port's
    // error must come out then, rather than the retries ending in "no answer from the adapter".
    slow.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
        return n == 2 ? std::optional<std::string>("") : std::nullopt;
    };
    slow.adapter.start_receiver();
    try {
        slow.sender.send("firmware.vfw", pattern(5000));
        FAIL() << "no error";
    } catch (const TransferError&) {
        FAIL() << "a lost link became a transfer error";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "device disconnected");
    }
}

TEST(YmodemSend, InterruptPassesOut) {
    install_interrupt_handler();
    take_interrupt();
    for (bool streaming : {false, true}) {
        Rig rig(streaming);
        rig.adapter.on_block = [](long n) {
            if (n == 2) raise_interrupt();
        };
        rig.adapter.start_receiver();
        EXPECT_THROW(rig.sender.send("firmware.vfw", pattern(40 * 1024)), Interrupted);
        // The exception uses up the pending interrupt. One left behind could end the next pass of
        // this loop before its own is raised.
        EXPECT_FALSE(interrupt_pending());
    }
}

TEST(YmodemCancel, WritesFiveCanAndIgnoresALostLink) {
    {
        auto port = std::make_shared<FakePort>();
        YmodemSender s(port);
        s.cancel();
        // All five bytes go out in one write, and cancel() does not flush.
        EXPECT_EQ(port->writes(), std::vector<Bytes>{Bytes(5, '\x18')});
        EXPECT_EQ(port->flushes(), 0);
    }
    // The failures a dead link can bring, which cancel() has to swallow.
    std::vector<std::function<void()>> quiet = {
        [] { throw PortError("device disconnected"); },
        [] { throw PortTimeoutError("Write timeout"); },
        [] { throw std::system_error(EIO, std::generic_category()); },
    };
    for (auto& thrower : quiet) {
        auto port = std::make_shared<FakePort>();
        port->fail_writes_with(thrower);
        YmodemSender s(port);
        EXPECT_NO_THROW(s.cancel());
    }
    {
        auto port = std::make_shared<FakePort>();
        port->lose_link();
        YmodemSender s(port);
        EXPECT_NO_THROW(s.cancel());
    }
    {
        auto port = std::make_shared<FakePort>();
        // Swallowing stops at port and system errors: an exception of another kind must still
        // reach the caller.
        port->fail_writes_with([] { throw std::logic_error("not a port error"); });
        YmodemSender s(port);
        EXPECT_THROW(s.cancel(), std::logic_error);
    }
}

}  // namespace
}  // namespace velkor
