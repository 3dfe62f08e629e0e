// YMODEM against real peers over pseudo-terminals: the simulator's receiver
// against lrzsz's sender, the program's sender against lrzsz's receiver, and
// the program's sender against the simulator's update mode.
#include <gtest/gtest.h>

#include <pty.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/adapter-sim/sim_parts.h"
#include "../../tools/adapter-sim/sim_ymodem.h"
#include "core/errors.h"
#include "core/replies.h"
#include "core/serial_port.h"
#include "firmware/install.h"
#include "firmware/version.h"
#include "firmware/ymodem.h"
#include "firmware/ymodem_peers_posix.h"
#include "support/package_file.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::TerminalFdPort;
using test::FdSimIo;
using test::SocatPeer;

// Covers an empty file and both sides of YMODEM's 128 and 1024 byte blocks. The largest, 307277
// bytes, needs over 255 blocks, so the one-byte block number wraps, and it ends in a partial
// block.
const std::vector<size_t> SIZES = {0, 1, 128, 129, 1024, 1025, 300 * 1024 + 77};

// A 32-bit xorshift generator, keeping the low byte of each state, so the same seed gives the same
// bytes on each run. The seed must not be 0: the state would then stay 0 and the result would be
// all NUL bytes.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = 0x9E3779B9u * seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// A scratch folder, with the paths the peers are given as text.
class TempDir : public test::ScratchFolder {
public:
    std::string str() const { return path().string(); }
    std::string file(const std::string& name) const { return (path() / name).string(); }
    std::string read(const std::string& name) const { return test::read_file(path() / name); }
    // SocatPeer sends the output of socat and its program to this file, so failed checks can show
    // the peer's side of the story.
    std::string log() const { return read("socat.log"); }
};

bool have_lrzsz() { return test::have_program("sb") && test::have_program("rb") && test::have_program("socat"); }

// Test names may hold only letters, digits and underscores, hence "bytes_1025" and not a bare
// description.
std::string size_name(const testing::TestParamInfo<size_t>& info) { return "bytes_" + std::to_string(info.param); }

// --- the simulator's receiver against lrzsz's sender ---

struct SbCase {
    size_t size;
    char request;  // 'C', or 'G' to ask for streaming as a classic YMODEM-G receiver
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside SbCase; without
// it a failing case would be printed as raw bytes.
void PrintTo(const SbCase& c, std::ostream* os) { *os << c.request << "_" << c.size; }

class SimReceiverVsSb : public testing::TestWithParam<SbCase> {};

TEST_P(SimReceiverVsSb, TakesTheFileByteForByte) {
    if (!have_lrzsz()) GTEST_SKIP() << "lrzsz and socat are needed (scripts/setup.sh installs them)";
    TempDir dir;
    const std::string name = "f" + std::to_string(GetParam().size) + ".bin";
    const std::string data = pattern(GetParam().size, 3);
    // The file must exist before the peer starts, because sb opens it as soon as it runs. It is
    // given by bare name since SocatPeer changes into the scratch folder first.
    test::write_file(dir.file(name), data);
    SocatPeer peer(dir.str(), dir.file("port"), {"sb", "--ymodem", "-k", name});
    ASSERT_TRUE(peer.linked()) << dir.log();

    // The link must be up before it is opened, hence the check above. The descriptor now belongs
    // to io, which closes it.
    FdSimIo io(test::open_terminal(dir.file("port")));
    sim::ReceiveOptions o;
    o.first_request = GetParam().request;
    o.give_up_after = 20;
    sim::ReceiveResult r = sim::ymodem_receive(io, o);
    EXPECT_EQ(r.outcome, sim::ReceiveResult::Outcome::done) << r.reason << "\n" << dir.log();
    EXPECT_EQ(r.name, name);
    // The length comes from the sender's header block. It matters because the last block is
    // padded: a 129-byte file fills only part of its final block, and the padding must not end up
    // in the data.
    EXPECT_EQ(r.declared, static_cast<long long>(data.size()));
    EXPECT_EQ(r.streamed, GetParam().request == 'G');
    // Compared inside EXPECT_TRUE so that a mismatch reports two sizes instead of printing up to
    // 300 KB of binary data.
    EXPECT_TRUE(r.data == data) << "received " << r.data.size() << " bytes of " << data.size();
    // The result is sb's own exit status, passed on by socat. The limit has to leave room for the
    // second that the peer's side stays open after sb ends; -1 would mean it was still running.
    EXPECT_EQ(peer.wait(15), 0) << dir.log();
}

INSTANTIATE_TEST_SUITE_P(Sizes, SimReceiverVsSb,
                         testing::Values(SbCase{0, 'C'}, SbCase{1, 'C'}, SbCase{128, 'C'}, SbCase{129, 'C'},
                                         SbCase{1024, 'C'}, SbCase{1025, 'C'}, SbCase{300 * 1024 + 77, 'C'},
                                         SbCase{1025, 'G'}, SbCase{300 * 1024 + 77, 'G'}),
                         [](const auto& info) {
                             return std::string(1, info.param.request) + "_" + std::to_string(info.param.size);
                         });

// --- the program's sender against lrzsz's receiver ---

// Sends one file to `rb --ymodem` over `port` (opened on the socat link by
// `open`) and returns what rb wrote.
void send_to_rb(size_t size, const std::function<PortPtr(const std::string&)>& open) {
    // Skipping returns from this helper only, so callers must do nothing after calling it. The
    // helper returns void because the fatal and skip macros need that.
    if (!have_lrzsz()) GTEST_SKIP() << "lrzsz and socat are needed (scripts/setup.sh installs them)";
    TempDir dir;
    // rb is given no file name: it takes the name from the header block and writes into the
    // scratch folder, where the result is looked up below.
    SocatPeer peer(dir.str(), dir.file("port"), {"rb", "--ymodem"});
    ASSERT_TRUE(peer.linked()) << dir.log();
    PortPtr port = open(dir.file("port"));
    const std::string name = "s" + std::to_string(size) + ".bin";
    const std::string data = pattern(size, 5);
    YmodemSender sender(port);
    try {
        sender.send(name, data);
    } catch (const std::exception& e) {
        // Closing the port and waiting for the peer comes before reading the log, so that the
        // message includes the peer's last output. A peer still running after five seconds is
        // stopped.
        port->close();
        peer.wait(5);
        FAIL() << e.what() << "\n" << dir.log();
    }
    EXPECT_FALSE(sender.streaming);  // rb cannot stream
    port->close();
    // rb must have ended before its file is read, or the last bytes might not be written yet.
    EXPECT_EQ(peer.wait(15), 0) << dir.log();
    ASSERT_TRUE(fs::exists(dir.file(name))) << dir.log();
    const std::string got = dir.read(name);
    EXPECT_TRUE(got == data) << "rb wrote " << got.size() << " bytes of " << data.size();
}

class SenderVsRb : public testing::TestWithParam<size_t> {};

TEST_P(SenderVsRb, OverATerminal) {
    send_to_rb(GetParam(), [](const std::string& path) -> PortPtr {
        return std::make_shared<TerminalFdPort>(test::open_terminal(path));
    });
}

// Repeats the same transfers through the program's own serial port. A failure here but not in
// OverATerminal points at that port rather than at the sender.
TEST_P(SenderVsRb, OverTheSerialPort) {
    send_to_rb(GetParam(), [](const std::string& path) { return open_serial(path); });
}

// Seven sizes for each of the two tests above, fourteen runs in all.
INSTANTIATE_TEST_SUITE_P(Sizes, SenderVsRb, testing::ValuesIn(SIZES), size_name);

// --- the program's sender against the simulator's receiver, in one process ---

// Both ends of a fresh pseudo-terminal, raw and non-blocking; each end is
// closed by whatever it is handed to.
struct PtyEnds {
    PtyEnds() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        // Without raw mode the terminal layer would echo input, translate line ends and act on
        // control characters, all of which would damage binary blocks.
        test::make_raw(slave);
        // Both users of these descriptors treat EAGAIN as a reason to poll with a time limit; on a
        // blocking descriptor a write could hang past it. The existing flags are read first so
        // that they are kept.
        for (int fd : {master, slave}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    int master = -1, slave = -1;
};

struct StreamCase {
    size_t size;
    bool allow_streaming;
    bool ble;
};

class SenderVsSimReceiver : public testing::TestWithParam<StreamCase> {};

TEST_P(SenderVsSimReceiver, Delivers) {
    const StreamCase c = GetParam();
    PtyEnds pty;
    FdSimIo io(pty.master);
    auto port = std::make_shared<TerminalFdPort>(pty.slave, c.ble);
    sim::ReceiveResult r;
    sim::ReceiveOptions o;
    o.allow_streaming = c.allow_streaming;
    // The two sides answer each other, so the receiver needs a thread of its own. It fills r,
    // which must not be read before the join.
    std::thread receiver([&] { r = sim::ymodem_receive(io, o); });
    const std::string data = pattern(c.size, 9);
    YmodemSender sender(port);
    std::string error;
    // An exception must not leave the test while the receiver runs: destroying a thread that has
    // not been joined ends the whole process.
    try {
        sender.send("firmware.vfw", data);
    } catch (const std::exception& e) {
        error = e.what();
    }
    receiver.join();
    EXPECT_EQ(error, "");
    // Streaming takes both the receiver's consent and a port that is not BLE. The 40 KB case
    // allows streaming over a BLE port and must still come out as false.
    EXPECT_EQ(sender.streaming, c.allow_streaming && !c.ble);
    EXPECT_EQ(r.streamed, sender.streaming);
    EXPECT_EQ(r.outcome, sim::ReceiveResult::Outcome::done) << r.reason;
    EXPECT_EQ(r.name, "firmware.vfw");
    EXPECT_TRUE(r.data == data) << "received " << r.data.size() << " of " << data.size();
    // On an undisturbed link no block should arrive twice, even where the data is otherwise
    // correct.
    EXPECT_EQ(r.repeats, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SenderVsSimReceiver,
                         testing::Values(StreamCase{0, true, false}, StreamCase{129, true, false},
                                         StreamCase{16 * 1024, true, false}, StreamCase{300 * 1024 + 77, true, false},
                                         StreamCase{1025, false, false}, StreamCase{300 * 1024 + 77, false, false},
                                         StreamCase{40 * 1024, true, true}),
                         [](const auto& info) {
                             // BLE is tested first, so the case that is both BLE and allowed to
                             // stream is named "ble_40960" and not "g_40960".
                             return std::string(info.param.ble ? "ble_" : info.param.allow_streaming ? "g_" : "c_") +
                                    std::to_string(info.param.size);
                         });

// --- the simulator's update mode, driven by the program's side of an update ---

struct UpdateRun {
    std::string before;       // up to the ready line
    bool ready = false;
    std::string transfer_error;
    // Set when the link itself fails, as opposed to transfer_error, which holds the sender's
    // reason for giving up on a live link.
    bool port_error = false;
    bool streamed = false;
    std::string report;       // after the transfer, or after the cancel
    // One entry for each restart the adapter asked for, holding the delay it passed; empty means
    // that it never restarted.
    std::vector<double> restarts;
    std::string version;      // the simulated adapter's version afterwards
};

// Plays the program's part of an update against handle_update with `settings`:
// the ready line, the transfer, then the report (or, after a failed transfer,
// the cancel and the adapter's line about it).
UpdateRun run_update_mode(const std::map<std::string, std::string>& settings, const std::string& package,
                          bool verbose = false) {
    PtyEnds pty;
    FdSimIo io(pty.master);
    auto port = std::make_shared<TerminalFdPort>(pty.slave);
    sim::SimState state;
    state.settings = settings;
    UpdateRun run;
    // Stands in for the restart: the delay is recorded, not waited for, and the link is dropped so
    // that the program's side sees the adapter go. It runs on the adapter's thread.
    state.restart = [&](double seconds) {
        run.restarts.push_back(seconds);
        io.hang_up();
    };
    std::thread adapter([&] {
        // Losing the link is an expected end here. If the exception left the thread function, the
        // process would be terminated.
        try {
            sim::handle_update(io, state);
        } catch (const sim::LinkDown&) {
        }
    });
    // Without the complete ready line this returns whatever arrived within three seconds, and the
    // transfer below is then left out.
    run.before = read_text(*port, 3.0, Bytes(READY_LINE));
    run.ready = run.before.find(READY_LINE) != std::string::npos;
    if (run.ready) {
        YmodemSender sender(port, nullptr, verbose);
        try {
            sender.send("firmware.vfw", package);
            run.report = read_text(*port, 6.0, Bytes("seconds]"));
        } catch (const TransferError& e) {
            run.transfer_error = e.what();
            // The cancel has to go out before the wait for the report, since the adapter's line
            // about it comes only afterwards.
            sender.cancel();
            // The adapter says why once the computer has been quiet for a
            // while: wait for its line, not for a time that may be too short.
            run.report = read_text(*port, 10.0, Bytes("]\r\n"));
        } catch (const PortError&) {
            run.port_error = true;
        }
        // Recorded after the handlers, so it is also set for a transfer that failed partway.
        run.streamed = sender.streaming;
    }
    // After the join nothing else touches run, so its restarts can be read without a lock.
    adapter.join();
    std::lock_guard<std::mutex> lock(state.mutex);
    run.version = state.version;
    return run;
}

TEST(SimUpdateMode, InstallsAndRestarts) {
    const std::string pkg = test::make_package("0.9.8", 300000);
    UpdateRun run = run_update_mode({}, pkg);
    ASSERT_TRUE(run.ready) << run.before;
    EXPECT_EQ(run.transfer_error, "");
    EXPECT_TRUE(run.streamed);
    EXPECT_NE(run.report.find(INSTALL_LINE), std::string::npos) << run.report;
    EXPECT_TRUE(run.report.ends_with("seconds]")) << run.report;
    // The count covers the whole package, not just the image: 300000 + 128 = 300128 bytes.
    EXPECT_NE(run.report.find(std::to_string(pkg.size()) + " bytes"), std::string::npos) << run.report;
    // Comparing with a one-element list also proves that the restart was asked for exactly once.
    EXPECT_EQ(run.restarts, std::vector<double>{3.0});
    EXPECT_EQ(run.version, "0.9.8");
}

// The package that `adapter-sim --write-package` writes for trying updates:
// the program takes it, and the simulator installs it as its version.
TEST(SimUpdateMode, InstallsItsOwnStandInPackage) {
    const std::string pkg = sim::stand_in_package("0.9.7", 133, 40000);
    // 64 bytes before the image and 64 after it, 40128 in total.
    EXPECT_EQ(pkg.size(), 64u + 40000u + 64u);
    EXPECT_EQ(read_package(pkg, "velkor-0.9.7.vfw"), (std::pair<std::string, unsigned>{"0.9.7", 133}));
    UpdateRun run = run_update_mode({}, pkg);
    EXPECT_NE(run.report.find(INSTALL_LINE), std::string::npos) << run.report;
    EXPECT_EQ(run.version, "0.9.7");
}

TEST(SimUpdateMode, Settings) {
    const std::string pkg = test::make_package("0.9.8", 20000);
    {
        UpdateRun run = run_update_mode({{"ymodem_g", "off"}, {"restart_after", "-1"}, {"new_version", "0.9.1"}}, pkg);
        EXPECT_EQ(run.transfer_error, "");
        EXPECT_FALSE(run.streamed);
        EXPECT_NE(run.report.find(INSTALL_LINE), std::string::npos) << run.report;
        // The configured -1 reaches the restart callback unchanged, in place of the 3 seconds seen
        // by default.
        EXPECT_EQ(run.restarts, std::vector<double>{-1.0});
        // The new_version setting wins over the 0.9.8 in the package.
        EXPECT_EQ(run.version, "0.9.1");
    }
    {
        // A refused block comes again; the measurements count it.
        UpdateRun run = run_update_mode({{"ymodem_g", "off"}, {"nak_block", "3"}}, pkg, true);
        EXPECT_EQ(run.transfer_error, "");
        EXPECT_NE(run.report.find("1 blocks sent again"), std::string::npos) << run.report;
        EXPECT_NE(run.report.find(INSTALL_LINE), std::string::npos) << run.report;
    }
    {
        UpdateRun run = run_update_mode({{"no_install_phrase", "on"}}, pkg);
        EXPECT_EQ(run.transfer_error, "");
        EXPECT_EQ(run.report.find(INSTALL_LINE), std::string::npos) << run.report;
        EXPECT_TRUE(run.report.ends_with("seconds]")) << run.report;
        // Without the install line the file still arrives and the report still ends normally, but
        // there is no restart and the version stays at the simulator's initial 0.9.6.
        EXPECT_TRUE(run.restarts.empty());
        EXPECT_EQ(run.version, "0.9.6");
    }
    {
        // Not a package at all: the adapter takes the file but not as firmware.
        UpdateRun run = run_update_mode({}, pattern(5000));
        EXPECT_EQ(run.report.find(INSTALL_LINE), std::string::npos) << run.report;
        EXPECT_TRUE(run.restarts.empty());
    }
}

TEST(SimUpdateMode, Faults) {
    const std::string pkg = test::make_package("0.9.8", 40000);
    {
        UpdateRun run = run_update_mode({{"no_ready", "on"}}, pkg);
        EXPECT_FALSE(run.ready);
        EXPECT_EQ(run.before.find("[firmware update"), std::string::npos);
    }
    {
        UpdateRun run = run_update_mode({{"half_ready", "on"}}, pkg);
        EXPECT_FALSE(run.ready);
        // The line begins but never completes, so a check for its opening words alone would
        // wrongly start the transfer.
        EXPECT_NE(run.before.find("[firmware update: ready"), std::string::npos) << run.before;
    }
    // A streamed transfer does not wait for an answer to each block, so the cancel reaches the
    // sender in a different state than with acknowledged blocks. Both must end with the same
    // error.
    for (std::string g : {"on", "off"}) {
        SCOPED_TRACE("ymodem_g " + g);
        UpdateRun run = run_update_mode({{"ymodem_g", g}, {"cancel_at_block", "5"}}, pkg);
        EXPECT_EQ(run.transfer_error, "the adapter cancelled the transfer");
        EXPECT_NE(run.report.find("[firmware update stopped"), std::string::npos) << run.report;
        EXPECT_TRUE(run.restarts.empty());
    }
    {
        // Settings refuses block 3 once and the transfer recovers; ten refusals outlast the
        // sender's patience, and the error names the block.
        UpdateRun run = run_update_mode({{"ymodem_g", "off"}, {"nak_block", "3"}, {"nak_times", "10"}}, pkg);
        EXPECT_EQ(run.transfer_error, "no answer from the adapter for block 3");
    }
    {
        UpdateRun run = run_update_mode({{"no_eot_ack", "on"}}, pkg);
        // All data blocks were accepted by then, yet an unconfirmed end still counts as a failed
        // transfer.
        EXPECT_EQ(run.transfer_error, "the adapter did not confirm the end of the file");
        EXPECT_NE(run.report.find("[firmware update stopped"), std::string::npos) << run.report;
    }
    {
        UpdateRun run = run_update_mode({{"vanish_at_block", "4"}}, pkg);
        // A vanished adapter shows up as a port error and not a transfer error, so no cancel is
        // sent and no report is awaited. The package was incomplete, so the version is unchanged.
        EXPECT_TRUE(run.port_error);
        EXPECT_EQ(run.restarts, std::vector<double>{-1.0});
        EXPECT_EQ(run.version, "0.9.6");
    }
}

}  // namespace
}  // namespace velkor
