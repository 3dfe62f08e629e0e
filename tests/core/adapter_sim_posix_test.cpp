// The adapter simulator as the tests' adapter, reached through the program's
// own serial ports.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/serial_port.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

using test::SimProcess;

// Reads until `marker` has arrived (or `timeout` passed); returns everything.
Bytes read_until(Port& port, const Bytes& marker, double timeout = 5.0) {
    // The marker is searched for in all the output so far, so it is found even when split over two
    // reads. Bytes that arrive in the same read after the marker are returned too and will not
    // come again. On a time-out the result is whatever has arrived, and the caller's comparison
    // shows what is missing.
    Bytes out;
    const double end = mono_now() + timeout;
    while (out.find(marker) == Bytes::npos && mono_now() < end) out += port.read(4096);
    return out;
}

Bytes read_for(Port& port, double seconds) {
    // Does not stop at the first bytes, so an empty result means silence for the whole time.
    Bytes out;
    const double end = mono_now() + seconds;
    while (mono_now() < end) out += port.read(4096);
    return out;
}

// Sends a command line and returns the answer up to the next prompt.
Bytes ask(Port& port, const Bytes& line) {
    // Earlier output must have been read up to its prompt, or an old prompt would end this answer
    // too soon. The line is sent as given, so the caller adds the CR.
    port.write(line);
    return read_until(port, "\r\n>").substr(0);
}

const Bytes GREETING = "\r\n[Velkor Adapter v0.9.6]\r\n>";
// Ends with a line end, so the next prompt follows it as a bare ">".
const Bytes D_REPORT = "Firmware 0.9.6\r\nClock: 192 MHz\r\n";

TEST(AdapterSim, GreetsEchoesAndAnswersAtItsPrompt) {
    SimProcess sim;
    PortPtr port = open_serial(sim.path());
    EXPECT_EQ(read_until(*port, ">"), GREETING);

    // The delete byte is answered with backspace, space, backspace, which wipes the "y" off the
    // screen, so the CR sends only "x".
    EXPECT_EQ(ask(*port, "xy\x7f\r"), "xy\b \b\r\n?\r\n>");  // "x": no such command
    EXPECT_EQ(ask(*port, "D\r"), "D\r\n" + D_REPORT + ">");
    EXPECT_EQ(ask(*port, "\r"), "\r\n>");
    Bytes status = ask(*port, "s\r");
    EXPECT_NE(status.find("Firmware 0.9.6 "), Bytes::npos) << status;

    // The keep-alive byte is taken silently, in the middle of a command too.
    EXPECT_EQ(ask(*port, "\xff" "D\xff\r"), "D\r\n" + D_REPORT + ">");
    EXPECT_EQ(read_for(*port, 0.2), "");

    // Ctrl+U drops a half-typed line.
    port->write("junk\x15");
    EXPECT_EQ(read_until(*port, "\r\n>"), "junk\r\n>");
    EXPECT_EQ(ask(*port, "D\r"), "D\r\n" + D_REPORT + ">");

    // The log holds the raw bytes in order, with the keep-alive, delete and Ctrl+U bytes that the
    // command line itself dropped. The literal is split after \xff because a "D" right behind it
    // would be read as part of the hex number.
    EXPECT_EQ(sim.received(), "xy\x7f\rD\r\rs\r\xff" "D\xff\rjunk\x15" "D\r");
    sim.clear();
    EXPECT_EQ(sim.received(), "");
    // Clearing the log leaves the count of connections alone.
    EXPECT_EQ(sim.opens(), 1);
}

TEST(AdapterSim, DReportFollowsVersionClockAndBoard) {
    SimProcess sim({"--board", "Pico 2 W (rev B)", "--clock", "133"});
    PortPtr port = open_serial(sim.path());
    read_until(*port, ">");
    EXPECT_EQ(ask(*port, "D\r"), "D\r\nFirmware 0.9.6\r\nBoard: Pico 2 W (rev B)\r\nClock: 133 MHz\r\n>");

    struct Case {
        std::vector<std::string> commands;
        Bytes answer;
    };
    // The cases build on each other, since settings last until changed: "board v3" still reports
    // the version set in the case before.
    const std::vector<Case> cases = {
        {{"board none", "clock 192", "version 0.9.10-beta"}, "Firmware 0.9.10-beta\r\nClock: 192 MHz\r\n"},
        {{"board v3"}, "Firmware 0.9.10-beta\r\nBoard: v3\r\nClock: 192 MHz\r\n"},
        // Firmware from before the D command answers as to any unknown command.
        {{"version none"}, "?\r\n"},
    };
    for (const auto& c : cases) {
        for (const auto& cmd : c.commands) EXPECT_EQ(sim.command(cmd), "ok");
        EXPECT_EQ(ask(*port, "D\r"), "D\r\n" + c.answer + ">");
    }
    Bytes status = ask(*port, "s\r");
    // Without a version the status answer has to drop its firmware part as well.
    EXPECT_EQ(status.find("Firmware"), Bytes::npos) << status;
}

TEST(AdapterSim, GreetingCanBeChangedOrSwitchedOff) {
    // The doubled backslashes pass \r and \n as written, and the simulator turns them into line
    // ends and fills in {version}. The greeting can still name a version when the D command is
    // unknown.
    SimProcess sim({"--no-version", "--greeting", "\\r\\n[Brindle Adapter v3 {version}]\\r\\n"});
    {
        PortPtr port = open_serial(sim.path());
        EXPECT_EQ(read_until(*port, ">"), "\r\n[Brindle Adapter v3 0.9.0]\r\n>");
    }
    // Closing the port is noticed by the simulator a little later, so the test waits for that
    // before it changes the greeting for the next connection.
    ASSERT_TRUE(sim.wait_connected(false));
    EXPECT_EQ(sim.command("greeting off"), "ok");
    PortPtr port = open_serial(sim.path());
    // Without this wait, the silence checked next could just mean that the simulator had not yet
    // seen the connection.
    ASSERT_TRUE(sim.wait_connected(true));
    EXPECT_EQ(read_for(*port, 0.4), "");
    EXPECT_EQ(ask(*port, "D\r"), "D\r\n?\r\n>");
    EXPECT_EQ(sim.opens(), 2);
}

TEST(AdapterSim, VanishesAndComesBackOnTheSamePath) {
    SimProcess sim;
    const std::string path = sim.path();
    PortPtr port = open_serial(path, 30.0);
    read_until(*port, ">");

    EXPECT_EQ(sim.command("vanish 1"), "ok");
    EXPECT_FALSE(std::filesystem::exists(path));
    double t0 = mono_now();
    EXPECT_THROW(port->read(1), PortError);
    // The read must fail because the adapter is gone, and soon, instead of waiting on a dead port.
    EXPECT_LT(mono_now() - t0, 2.0);
    port->close();

    const double end = mono_now() + 6.0;
    while (!std::filesystem::exists(path) && mono_now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Slightly less than the 1 second asked for, because t0 was taken after the vanish command had
    // been answered.
    EXPECT_GE(mono_now() - t0, 0.8);
    port = open_serial(path);
    EXPECT_EQ(read_until(*port, ">"), GREETING);

    // Gone for good until told to come back.
    EXPECT_EQ(sim.command("vanish -1"), "ok");
    port->close();
    // Longer than the 1 second of the first vanish, so a return after that time would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_THROW(open_serial(path), PortError);
    EXPECT_EQ(sim.command("back"), "ok");
    port = open_serial(path);
    EXPECT_EQ(read_until(*port, ">"), GREETING);
    // The first port and the two after a return; the open that failed is not counted.
    EXPECT_EQ(sim.opens(), 3);
}

TEST(AdapterSim, SilentAdapterHearsEverythingAndSaysNothing) {
    SimProcess sim;
    PortPtr port = open_serial(sim.path());
    read_until(*port, ">");
    EXPECT_EQ(sim.command("silent on"), "ok");
    port->write("D\r");
    EXPECT_EQ(read_for(*port, 0.4), "");
    // Silence concerns output only: the command still arrives and is logged.
    EXPECT_EQ(sim.wait_received("D\r"), "D\r");
    EXPECT_EQ(sim.command("silent off"), "ok");
    EXPECT_EQ(ask(*port, "D\r"), "D\r\n" + D_REPORT + ">");
}

TEST(AdapterSim, TypingModeEchoesAtItsSpeedUntilEnd) {
    SimProcess sim({"--echo-speed", "40"});
    PortPtr port = open_serial(sim.path());
    read_until(*port, ">");

    double t0 = mono_now();
    // Esc [ 1 ~ starts typing mode and is not echoed itself; only the ten digits come back.
    port->write("\x1b[1~0123456789");
    Bytes echo = read_until(*port, "9");
    double took = mono_now() - t0;
    EXPECT_EQ(echo, "0123456789");
    // Ten characters at 40 a second take 0.25 s, so 0.2 leaves some slack.
    EXPECT_GE(took, 0.2);  // ten characters at 40 a second
    EXPECT_EQ(sim.command("mode"), "typing");
    // "D" CR is typed, not taken as a command.
    port->write("D\r");
    // The echo is CR alone, with no LF, report or prompt, which tells typing from a command.
    EXPECT_EQ(read_until(*port, "\r"), "D\r");

    port->write("\x1b[4~");
    EXPECT_EQ(read_until(*port, ">"), "\r\n>");
    EXPECT_EQ(sim.command("mode"), "command");
    EXPECT_EQ(ask(*port, "D\r"), "D\r\n" + D_REPORT + ">");
}

TEST(AdapterSim, MenuBytesLeaveTypingModeAndStopTheRest) {
    SimProcess sim({"--echo-speed", "20"});
    PortPtr port = open_serial(sim.path());
    read_until(*port, ">");

    // At 20 a second, 100 characters need 5 seconds, so most of them are still waiting when the
    // menu bytes arrive.
    port->write("\x1b[1~" + Bytes(100, 'a'));
    read_until(*port, "aa");
    // As the console brings the adapter to its prompt: Ctrl+], Esc, Ctrl+U.
    for (char b : {'\x1d', '\x1b', '\x15'}) {
        port->write(Bytes(1, b));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Each of the three brings a fresh prompt; then nothing more comes.
    const Bytes prompts = read_until(*port, "\r\n>\r\n>\r\n>");
    // Searched for rather than compared whole, as more echoed letters may come before the prompts.
    EXPECT_NE(prompts.find("\r\n>\r\n>\r\n>"), Bytes::npos) << testing::PrintToString(prompts);
    // Typing that went on would put out about eight letters in this time.
    EXPECT_EQ(read_for(*port, 0.4), "") << "typing went on";
    EXPECT_EQ(sim.command("mode"), "command");
    EXPECT_EQ(ask(*port, "D\r"), "D\r\n" + D_REPORT + ">");
}

TEST(AdapterSim, ServesOverTcpAndGreetsEachConnection) {
    SimProcess sim({}, /*tcp=*/true);
    ASSERT_EQ(sim.path().rfind("socket://127.0.0.1:", 0), 0u) << sim.path();
    for (int round = 1; round <= 2; ++round) {
        PortPtr port = open_serial(sim.path());
        EXPECT_EQ(read_until(*port, ">"), GREETING);
        EXPECT_EQ(ask(*port, "D\r"), "D\r\n" + D_REPORT + ">");
        // Whatever the adapter prints reaches the program unchanged.
        const Bytes garbage = Bytes("\xff\xfe\0\x1b[2J\x80garbage", 15);
        // The bytes include a NUL, hence the explicit length of 15 above: without it the string
        // would end after two bytes.
        sim.send(garbage);
        EXPECT_EQ(read_until(*port, "garbage"), garbage);
        port->close();
        // The simulator must have seen this connection close before the next round opens another.
        ASSERT_TRUE(sim.wait_connected(false));
    }
    EXPECT_EQ(sim.opens(), 2);
}

}  // namespace
}  // namespace velkor
