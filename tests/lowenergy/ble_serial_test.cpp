/*
 * Drives a BleSerial port against a fake Bluetooth central and checks what the port prints, what
 * it throws and what the fake recorded. The devices must be in fake->devices before the port is
 * built, because its constructor does the scan, the connection and the greeting check. make()
 * turns that construction into a Made, so the connecting tests compare texts instead of catching
 * exceptions. OpenPortTest starts from a port whose greeting has been read and covers reading,
 * writing, a lost link and closing. Time is real unless a test hands the port clocks of its own,
 * which are guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "lowenergy/ble_serial.h"
#include "support/eventually.h"
#include "support/fake_central.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

using test::FakeCentral;
using test::FakeDevice;

// The greeting adapter() gives by default. The product name inside the brackets is what makes the
// port keep the device: "[Nimbus Adapter v3.1]" gets it passed over. Tests compare both the text
// and its size, 26 bytes.
const std::string OURS = "[Velkor Adapter v1.20]\r\n> ";
// Expected when a search without an address saw no device whatever. One unrelated device in range
// is enough to get NOT_SHOWN instead.
const std::string NOTHING_AT_ALL =
    "this computer found no Bluetooth Low Energy devices at all, so its\n"
    "Bluetooth probably can't do Low Energy.  Use the adapter's Classic\n"
    "(serial port) pairing window instead (P on its console, or\n"
    "Command+Ctrl+B), or the USB cable: see the manual, chapter 6.";
// Expected when other devices were seen but no matching one, and for a search by address even when
// nothing was seen.
const std::string NOT_SHOWN =
    "the adapter didn't show up over Bluetooth Low Energy.\n"
    "  - If this computer hasn't paired with it yet: open the adapter's Low Energy\n"
    "    pairing window (Command+Ctrl+M, or L on its console) and start the\n"
    "    Console again within 2 minutes.\n"
    "  - It doesn't show while its Classic pairing window is open, while another\n"
    "    computer or phone is connected to it over Bluetooth, or while its\n"
    "    Bluetooth console is off.";

// The record has no name, so the name can be learned from the advertisement alone. Devices of
// other products are built with this too: they advertise the same name and differ in their
// greeting.
FakeDevice adapter(const std::string& address, const std::string& greeting = OURS) {
    FakeDevice d;
    d.record = {address, std::nullopt};
    d.advs = {Advertisement{"Velkor Adapter", -50}};
    d.greeting = greeting;
    return d;
}

// A device with its own name in both the record and the advertisement, so a search by name has no
// reason to connect to it.
FakeDevice stranger(const std::string& address, const std::string& name) {
    FakeDevice d;
    d.record = {address, name};
    d.advs = {Advertisement{name, -40}};
    return d;
}

// The outcome of one construction. Either port is set, or it is null and error holds the text of
// the exception; user_error then tells a UserError from a PortError.
struct Made {
    std::shared_ptr<BleSerial> port;
    std::string printed;
    std::string error;  // PortError's text
    bool user_error = false;
};

class BleSerialTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the fake is installed before the body runs
    // and TearDown() takes it out again.
    std::shared_ptr<FakeCentral> fake = FakeCentral::install();
    void TearDown() override { FakeCentral::uninstall(); }

    // Without an environment: the steps of systems other than Windows, whatever this one is.
    Made make(const std::string& name, std::optional<BleEnvironment> given = std::nullopt, bool quiet = false) {
        BleEnvironment env = given ? *given : plain();
        // Fills the outer optional with an empty inner one, which tells the port outright that
        // there is no raw log. An environment that already names a log keeps it.
        if (!env.rawlog) env.rawlog = std::optional<std::string>();
        Made m;
        // The exceptions are caught between the start and the end of the capture, so it is closed
        // on a failed connection too. GoogleTest allows one stdout capture at a time, and a test
        // may call make() repeatedly.
        testing::internal::CaptureStdout();
        try {
            m.port = std::make_shared<BleSerial>(name, 0.05, 30.0, quiet, env);
        } catch (const UserError& e) {
            m.user_error = true;
            m.error = e.what();
        } catch (const PortError& e) {
            m.error = e.what();
        }
        m.printed = testing::internal::GetCapturedStdout();
        return m;
    }

    // Clocks and raw log stay unset here: make() fills in the log, and a test that wants its own
    // clocks adds them to the returned copy.
    static BleEnvironment plain() {
        BleEnvironment env;
        env.windows = false;
        return env;
    }

    static BleEnvironment windows() {
        BleEnvironment env;
        env.windows = true;
        // With "1" here the port keeps to notifications even where the adapter offers indications;
        // the table in WindowsForcesIndicationsWhenOfferedUnlessTold shows both.
        env.le_notify = "";
        return env;
    }
};

// The port ends its lines with CR LF, the last one included: lines({"a", "b"}) gives "a\r\nb\r\n".
// An empty list gives an empty string, the same as printing nothing.
std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\r\n";
    return out;
}

// ---- Connecting ------------------------------------------------------------

TEST_F(BleSerialTest, BleFindsTheAdapterByItsAdvertisedNameAndKeepsItsGreeting) {
    // The first advertisement has no name, so a scan that judged a device by its first
    // advertisement would miss this one.
    FakeDevice late = adapter("11:11:11:11:11:11");
    late.advs = {Advertisement{std::nullopt, -60}, Advertisement{"Velkor Adapter", -60}};  // name in the scan response
    // The stranger stands first in the list, so taking whatever device comes first would fail the
    // test.
    fake->devices = {stranger("00:00:00:00:00:01", "Heart Rate"), late};
    Made m = make("BLE");
    ASSERT_TRUE(m.port) << m.error;
    EXPECT_EQ(m.printed, lines({"Found it in a scan (11:11:11:11:11:11); connecting..."}));
    EXPECT_EQ(m.port->identifier(), "11:11:11:11:11:11");
    EXPECT_EQ(m.port->mode(), "notifications");
    // adapter() sets no write size, so this is the fake's own figure, passed through because it
    // lies between 20 and 512.
    EXPECT_EQ(m.port->chunk(), 244);
    EXPECT_EQ(m.port->target(), "");
    EXPECT_EQ(m.port->port(), "BLE");
    EXPECT_TRUE(m.port->dtr());
    // target() stays empty and port() keeps what was typed, yet the name to remember carries the
    // address found. Opening that name later goes to this one adapter instead of searching again.
    EXPECT_EQ(remembered_name("BLE", *m.port), "ble:11:11:11:11:11:11");
    // The greeting check looks at the bytes without taking them, so the greeting is still the
    // first thing a reader gets.
    EXPECT_EQ(m.port->read(100), OURS);
    EXPECT_EQ(m.port->rx_notes(), 1);
    EXPECT_EQ(m.port->rx_bytes(), static_cast<long long>(OURS.size()));
    ASSERT_EQ(fake->client_options().size(), 1u);
    EXPECT_FALSE(fake->client_options()[0].no_cached_services);
    m.port->close();
}

TEST_F(BleSerialTest, BleWithAnAddressReachesThatOneAndKeepsItsLetterCase) {
    // The wanted adapter is the second one, so a port that ignored the address would connect to
    // the first. The mixed case must come back unchanged, while the case of the prefix makes no
    // difference.
    fake->devices = {adapter("AA:AA:AA:AA:AA:AA"), adapter("bb:BB:bb:BB:bb:BB")};
    for (const std::string prefix : {"ble:", "BLE:", "Ble:"}) {
        Made m = make(prefix + "bb:BB:bb:BB:bb:BB", {}, true);
        ASSERT_TRUE(m.port) << m.error;
        EXPECT_EQ(m.printed, "");
        EXPECT_EQ(m.port->target(), "bb:BB:bb:BB:bb:BB");
        EXPECT_EQ(m.port->identifier(), "bb:BB:bb:BB:bb:BB");
        m.port->close();
    }
    // A prefix with nothing after the colon counts as no address: the search goes by name and
    // takes the first adapter.
    Made empty = make("ble:", {}, true);
    ASSERT_TRUE(empty.port);
    EXPECT_EQ(empty.port->target(), "");
    EXPECT_EQ(empty.port->identifier(), "AA:AA:AA:AA:AA:AA");
    empty.port->close();
}

TEST_F(BleSerialTest, ChunkFollowsTheLargestWriteWithoutResponse) {
    // Pairs of reported size and expected chunk. The size is held between 20 and 512: 10 is raised
    // to 20, 600 is cut to 512 and 244 stays. No report, or a report of 0, gives 20.
    const std::pair<std::optional<int>, int> cases[] = {{std::nullopt, 20}, {0, 20}, {10, 20}, {20, 20},
                                                        {244, 244}, {512, 512}, {600, 512}};
    for (auto [reported, want] : cases) {
        FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
        d.max_write_without_response = reported;
        fake->devices = {d};
        Made m = make("ble", {}, true);
        ASSERT_TRUE(m.port) << m.error;
        EXPECT_EQ(m.port->chunk(), want) << reported.value_or(-1);
        m.port->close();
    }
}

TEST_F(BleSerialTest, AnotherProductIsPassedOverAndTheSearchGoesOn) {
    // Both devices advertise "Velkor Adapter", so the port has to connect and read the greeting to
    // tell them apart.
    FakeDevice nimbus = adapter("22:22:22:22:22:22", "[Nimbus Adapter v3.1]\r\n");
    fake->devices = {nimbus, adapter("33:33:33:33:33:33")};
    Made m = make("ble");
    ASSERT_TRUE(m.port) << m.error;
    EXPECT_EQ(m.printed, lines({"Found it in a scan (22:22:22:22:22:22); connecting...",
                                "22:22:22:22:22:22 is a Nimbus Adapter: looking for the Velkor Adapter instead...",
                                "Found it in a scan (33:33:33:33:33:33); connecting..."}));
    EXPECT_EQ(m.port->identifier(), "33:33:33:33:33:33");
    // The first one's greeting is gone, but it was counted.
    EXPECT_EQ(m.port->read(1000), OURS);
    // The counters run on across connections while the buffer starts afresh. Two greetings make
    // two notifications, and 26 + 23 = 49 bytes.
    EXPECT_EQ(m.port->rx_notes(), 2);
    EXPECT_EQ(m.port->rx_bytes(), static_cast<long long>(OURS.size() + nimbus.greeting.size()));
    // Checked before close(), so the list holds just the adapter that was turned down; the kept
    // one is still connected.
    EXPECT_EQ(fake->disconnected(), std::vector<std::string>{"22:22:22:22:22:22"});
    // Writes go to the adapter that was kept.
    m.port->write("x");
    m.port->flush();
    EXPECT_EQ(fake->written(), "x");
    m.port->close();
}

TEST_F(BleSerialTest, ARememberedAdapterOfAnotherProductFailsAtOnce) {
    // An address names one device, so the port must not go on to the second adapter although that
    // one would fit. The list of connections at the end proves it stopped after the first.
    fake->devices = {adapter("22:22:22:22:22:22", "[Nimbus Adapter v3.1]\r\n"), adapter("33:33:33:33:33:33")};
    Made m = make("ble:22:22:22:22:22:22");
    EXPECT_FALSE(m.port);
    EXPECT_EQ(m.error,
              "22:22:22:22:22:22 is a Nimbus Adapter, not a Velkor Adapter.  Press F3 and choose\n"
              "\"ble\" (or the USB cable) to find this program's adapter.");
    EXPECT_EQ(m.printed, lines({"Found it in a scan (22:22:22:22:22:22); connecting..."}));
    EXPECT_EQ(fake->connected(), std::vector<std::string>{"22:22:22:22:22:22"});
}

TEST_F(BleSerialTest, ThreeOtherProductsInARowEndTheSearch) {
    // The limit counts connections, not different products: the first and third are both Nimbus.
    // The fourth adapter would be right, but the search ends before reaching it. The "looking for"
    // line is still printed after the third, just before the error.
    fake->devices = {adapter("01:00:00:00:00:00", "[Nimbus Adapter v1]\n"),
                     adapter("02:00:00:00:00:00", "[Gale Adapter 2]\n"),
                     adapter("03:00:00:00:00:00", "[Nimbus Adapter v1]\n"), adapter("04:00:00:00:00:00")};
    Made m = make("ble");
    EXPECT_FALSE(m.port);
    EXPECT_EQ(m.error, "only other adapters answered, no Velkor Adapter");
    EXPECT_EQ(m.printed, lines({"Found it in a scan (01:00:00:00:00:00); connecting...",
                                "01:00:00:00:00:00 is a Nimbus Adapter: looking for the Velkor Adapter instead...",
                                "Found it in a scan (02:00:00:00:00:00); connecting...",
                                "02:00:00:00:00:00 is a Gale Adapter: looking for the Velkor Adapter instead...",
                                "Found it in a scan (03:00:00:00:00:00); connecting...",
                                "03:00:00:00:00:00 is a Nimbus Adapter: looking for the Velkor Adapter instead..."}));
    EXPECT_EQ(fake->connected().size(), 3u);
}

TEST_F(BleSerialTest, NothingFoundGivesOneOfTwoTexts) {
    // Nothing at all.
    Made none = make("ble");
    EXPECT_EQ(none.error, NOTHING_AT_ALL);
    EXPECT_EQ(none.printed, "");
    // Other devices only, or an adapter that is passed over.
    fake->devices = {stranger("00:00:00:00:00:01", "Heart Rate")};
    EXPECT_EQ(make("ble").error, NOT_SHOWN);
    // A search by address never says "no devices at all".
    fake->devices = {};
    EXPECT_EQ(make("ble:AA:BB:CC:DD:EE:FF").error, NOT_SHOWN);
    // This device sends no advertisement, so the scan counts it as nothing at all. With windows()
    // the same kind of device is reached, as WindowsReachesAPairedAdapterThatDoesNotShow checks.
    FakeDevice hidden = adapter("AA:BB:CC:DD:EE:FF");
    hidden.visible = false;
    hidden.paired = true;
    fake->devices = {hidden};
    // Only Windows reaches a paired adapter without a search.
    EXPECT_EQ(make("ble").error, NOTHING_AT_ALL);
    EXPECT_EQ(fake->connected().size(), 0u);
    // No client was made, so nothing is disconnected.
    EXPECT_EQ(fake->disconnect_calls(), 0);
}

// The port's clocks, moved only by the test, which also sees how often the
// port has read the monotonic one: the greeting check reads it on every look.
class PortClocks {
public:
    // The two functions keep a pointer to this object, so it has to outlive any port built from
    // the environment.
    BleEnvironment env(BleEnvironment e) {
        e.wall_now = [this] {
            std::lock_guard<std::mutex> lock(m_);
            return wall_;
        };
        e.mono_now = [this] {
            std::lock_guard<std::mutex> lock(m_);
            ++reads_;
            return mono_;
        };
        return e;
    }
    // Moves both clocks together under one lock, so no reader sees one moved without the other.
    // OpenPortTest::jump_wall() moves the wall clock alone, which is how sleep looks to the port.
    void advance(double seconds) {
        std::lock_guard<std::mutex> lock(m_);
        wall_ += seconds;
        mono_ += seconds;
    }
    // Counts reads of the monotonic clock alone; the wall clock is read without a trace.
    int reads() const {
        std::lock_guard<std::mutex> lock(m_);
        return reads_;
    }

private:
    // The port reads the clocks on the connecting thread while the test moves them on its own. It
    // is mutable so that reads() can lock it and stay const.
    mutable std::mutex m_;
    // Whole binary fractions from here on: 1.75 + 0.25 is exactly 2.
    double wall_ = 1000000.0;
    double mono_ = 100.0;
    int reads_ = 0;
};

// A connection being made on another thread while the test moves the port's
// clocks. However the test ends, the clocks then run far ahead so that the
// greeting check ends and the connection with it.
struct Opening {
    // A reference, so the clocks must be declared before the Opening and are then destroyed after
    // it.
    PortClocks& clocks;
    std::future<Made> made;
    // The order matters: the clock stands still unless moved, so waiting first would hang whenever
    // a failed ASSERT leaves the test early. The future of std::async also blocks in its own
    // destructor, so leaving out the wait would not help.
    ~Opening() {
        clocks.advance(3600);
        // After get() has taken the result the future is no longer valid, and waiting on it would
        // be undefined.
        if (made.valid()) made.wait();
    }
    // Waits until the port has read its monotonic clock twice more: the
    // greeting check has looked at what arrived since, and looks again.
    bool looked_again() {
        // With 7 reads so far this waits for the 9th. Read 8 belongs to a look made after the
        // call, and read 9 follows once that look has found no answer.
        const int from = clocks.reads();
        return test::eventually([&] { return clocks.reads() >= from + 2; }, 60);
    }
};

TEST_F(BleSerialTest, NoGreetingWithinTwoSecondsCountsAsThisProducts) {
    fake->devices = {adapter("AA:AA:AA:AA:AA:AA", "")};
    PortClocks clocks;
    Opening opening{clocks, std::async(std::launch::async, [&] { return make("ble", clocks.env(plain()), true); })};
    // The fake records a start of notifications, and the two seconds count from about there.
    // Moving the clock sooner could put the start time after the move and shift the limit.
    ASSERT_TRUE(test::eventually([&] { return fake->notify_options().size() == 1; }, 60));
    // Makes sure the port has taken its start time, 100.0, before the clock moves.
    ASSERT_TRUE(opening.looked_again());
    clocks.advance(1.75);
    ASSERT_TRUE(opening.looked_again()) << "still looking 1.75 s after notifications started";
    // The clock now shows 102.0, exactly two seconds after the start. Reaching the limit is
    // enough; it need not be passed.
    clocks.advance(0.25);
    Made m = opening.made.get();
    ASSERT_TRUE(m.port) << m.error;
    EXPECT_EQ(m.port->identifier(), "AA:AA:AA:AA:AA:AA");
    // The silence leaves nothing behind: the port is made, and a read simply times out empty.
    EXPECT_EQ(m.port->read(100), "");
    m.port->close();
}

// What arrived is looked at again every so often while the two seconds last.
TEST_F(BleSerialTest, AGreetingThatComesLateIsTakenAtTheNextLook) {
    const struct {
        const char* what;
        std::string greeting;
        std::string name;
        std::string error;  // none: the port is made and the greeting is the first thing read
    } cases[] = {
        {"this product's", OURS, "ble", ""},
        {"another product's", "[Nimbus Adapter v3.1]\r\n", "ble:AA:AA:AA:AA:AA:AA",
         "AA:AA:AA:AA:AA:AA is a Nimbus Adapter, not a Velkor Adapter.  Press F3 and choose\n"
         "\"ble\" (or the USB cable) to find this program's adapter."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake->devices = {adapter("AA:AA:AA:AA:AA:AA", "")};  // greets when the test says
        // The fake serves both cases and keeps its records, so the second case has to wait for one
        // more subscription than the first one left.
        const size_t subscribed = fake->notify_options().size();
        PortClocks clocks;
        Opening opening{clocks,
                        std::async(std::launch::async, [&] { return make(c.name, clocks.env(plain()), true); })};
        ASSERT_TRUE(test::eventually([&] { return fake->notify_options().size() > subscribed; }, 60));
        ASSERT_TRUE(opening.looked_again()) << "the first look found nothing";
        // The clock stops a quarter second short of the limit and stays there. However slow the
        // machine is, the wait can't run out, so the greeting alone can end it.
        clocks.advance(1.75);
        fake->notify(c.greeting);
        Made m = opening.made.get();
        EXPECT_EQ(m.error, c.error);
        if (c.error.empty()) {
            ASSERT_TRUE(m.port);
            EXPECT_EQ(m.port->read(100), c.greeting);
            m.port->close();
        }
    }
}

TEST_F(BleSerialTest, LibraryErrorsBecomeExplainedPortErrorsAndTheLinkIsLetGo) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    // These errors are used up in order, one for each attempt to start notifications; once the
    // list is empty an attempt succeeds.
    d.notify_errors = {"Insufficient Encryption"};
    fake->devices = {d};
    Made m = make("ble", {}, true);
    EXPECT_FALSE(m.port);
    // The explanation is looked up by the text in lower case, while the last line quotes the
    // library's text as it came.
    EXPECT_EQ(m.error, BleSerial::_explain_text("insufficient encryption") +
                           "\n(Bluetooth said: BluetoothError: Insufficient Encryption)");
    EXPECT_EQ(fake->pair_calls(), 0);  // pairing is a Windows step
    // The connection was already up when notifications failed, so the constructor has to end it
    // before it throws.
    EXPECT_EQ(fake->disconnected(), std::vector<std::string>{"AA:AA:AA:AA:AA:AA"});
}

TEST_F(BleSerialTest, UnreachableIsTriedOnceMoreASecondLater) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    d.notify_errors = {"Peer unreachable"};
    fake->devices = {d};
    // plain() brings no clocks, so the pause before the second attempt passes in real time and is
    // measured with the real clock.
    const double start = mono_now();
    Made m = make("ble", {}, true);
    ASSERT_TRUE(m.port) << m.error;
    // Just a lower limit: a busy machine may take longer.
    EXPECT_GE(mono_now() - start, 1.0);
    EXPECT_EQ(fake->notify_options().size(), 2u);
    m.port->close();

    // Two errors use up both attempts. The second text also says "unreachable", yet there is no
    // third attempt and the second error is the one reported.
    d.notify_errors = {"Peer unreachable", "still unreachable"};
    fake->devices = {d};
    Made twice = make("ble", {}, true);
    EXPECT_EQ(twice.error, "still unreachable\n(Bluetooth said: BluetoothError: still unreachable)");
}

TEST_F(BleSerialTest, AMissingConsoleServiceIsAPortErrorAfterNotificationsStarted) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    // The missing part comes to light after notifications have started, hence one recorded start
    // and a connection to let go.
    d.has_rx = false;
    fake->devices = {d};
    Made m = make("ble", {}, true);
    EXPECT_EQ(m.error, "the adapter's console service is missing");
    EXPECT_EQ(fake->notify_options().size(), 1u);
    EXPECT_EQ(fake->disconnected(), std::vector<std::string>{"AA:AA:AA:AA:AA:AA"});
}

// One step at which the Bluetooth service leaves, and the text the port must give for it.
struct Vanishing {
    // Used as the suffix of the test's name as well, so it may hold letters, digits and
    // underscores alone, as GoogleTest demands.
    const char* what;
    test::GoneAt gone_at;
    std::string error;
};

// GoogleTest finds this by argument lookup and prints the name in its messages; otherwise it would
// dump the bytes of the struct.
void PrintTo(const Vanishing& v, std::ostream* os) { *os << v.what; }

// Joins the fixture with the parameter interface, so the TEST_P body can use both make() and
// GetParam().
class BleSerialVanishing : public BleSerialTest, public ::testing::WithParamInterface<Vanishing> {};

// The Bluetooth service leaving while the adapter is reached: said in the
// port's own words, never as the service's error about a missing object.
TEST_P(BleSerialVanishing, WhileConnectingIsSaidInThePortsWords) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    // Gone while connecting reads the same as an adapter that didn't show up; gone once connected
    // is a lost link.
    d.gone_at = GetParam().gone_at;
    fake->devices = {d};
    Made m = make("ble:AA:AA:AA:AA:AA:AA", {}, true);
    EXPECT_FALSE(m.port);
    EXPECT_FALSE(m.user_error);
    EXPECT_EQ(m.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BleSerialVanishing,
    ::testing::Values(Vanishing{"Connect", test::GoneAt::connect, NOT_SHOWN},
                      Vanishing{"Notifications", test::GoneAt::notify, "the Bluetooth link to the adapter was lost"}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Windows steps ---------------------------------------------------------

TEST_F(BleSerialTest, WindowsForcesIndicationsWhenOfferedUnlessTold) {
    struct Case {
        bool windows;
        std::string le_notify;
        std::vector<std::string> props;
        bool forced;
    };
    // Indications are forced when three things hold together: the system is Windows, le_notify
    // doesn't forbid it, and the adapter offers "indicate". Each of the false rows breaks one of
    // them. The second row shows that "notify" need not be offered.
    const Case cases[] = {
        {true, "", {"notify", "indicate"}, true},
        {true, "", {"indicate"}, true},
        {true, "1", {"notify", "indicate"}, false},
        {true, "", {"notify"}, false},
        {true, "", {}, false},
        {false, "", {"notify", "indicate"}, false},
    };
    for (const Case& c : cases) {
        FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
        d.tx_properties = c.props;
        fake->devices = {d};
        BleEnvironment env;
        env.windows = c.windows;
        env.le_notify = c.le_notify;
        // The fake's records grow over the cases, so each case checks for one start more than
        // before.
        const size_t before = fake->notify_options().size();
        Made m = make("ble", env, true);
        ASSERT_TRUE(m.port) << m.error;
        EXPECT_EQ(m.port->mode(), c.forced ? "indications" : "notifications");
        ASSERT_EQ(fake->notify_options().size(), before + 1);
        EXPECT_EQ(fake->notify_options().back().force_indications, c.forced);
        // Follows the system alone, whether or not indications were forced.
        EXPECT_EQ(fake->client_options().back().no_cached_services, c.windows);
        m.port->close();
    }
}

TEST_F(BleSerialTest, WindowsClientWithoutTheCachedServicesOptionWhenRefused) {
    fake->devices = {adapter("AA:AA:AA:AA:AA:AA")};
    fake->refuse_no_cached_services = true;
    Made m = make("ble", windows(), true);
    ASSERT_TRUE(m.port) << m.error;
    // The fake records no refused client, so the single entry is the second attempt, made without
    // the option.
    ASSERT_EQ(fake->client_options().size(), 1u);
    EXPECT_FALSE(fake->client_options()[0].no_cached_services);
    m.port->close();
}

TEST_F(BleSerialTest, WindowsPairsWhenTheAdapterAsksForIt) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    // One refusal: the first start of notifications fails, the port pairs, and the second start
    // succeeds.
    d.notify_errors = {"Insufficient Authentication"};
    fake->devices = {d};
    Made m = make("ble", windows());
    ASSERT_TRUE(m.port) << m.error;
    EXPECT_EQ(m.printed, lines({"Found it in a scan (AA:AA:AA:AA:AA:AA); connecting...",
                                "Pairing this PC with the adapter..."}));
    EXPECT_EQ(fake->pair_calls(), 1);
    m.port->close();

    // Quiet: no pairing line either.
    fake->devices = {d};
    Made quiet = make("ble", windows(), true);
    ASSERT_TRUE(quiet.port) << quiet.error;
    EXPECT_EQ(quiet.printed, "");
    quiet.port->close();
}

TEST_F(BleSerialTest, WindowsPairingFailuresHaveTheirOwnTexts) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    d.notify_errors = {"Insufficient Encryption"};
    // Pairing itself fails here, so the text tells the user to open the pairing window, and the
    // quoted error is the pairing's, not the refusal that led to it.
    d.pair_error = "Pairing was refused";
    fake->devices = {d};
    EXPECT_EQ(make("ble", windows(), true).error,
              "Windows could not pair with the adapter.  Open the adapter's Low Energy\n"
              "pairing window (L on its console, or Command+Ctrl+M) and try again within\n"
              "2 minutes.  If the adapter is listed in Settings > Bluetooth & devices,\n"
              "remove it there first.\n(Bluetooth said: BluetoothError: Pairing was refused)");

    // Pairing works but the adapter still refuses: an old pairing.
    d.pair_error.reset();
    // Pairing now succeeds without curing the refusal. The first error leads to pairing; the same
    // error a second time means the two sides hold different pairings.
    d.pairing_helps = false;
    d.notify_errors = {"Insufficient Encryption", "Insufficient Encryption"};
    fake->devices = {d};
    EXPECT_EQ(make("ble", windows(), true).error,
              "Windows has an old pairing with the adapter that the adapter no longer\n"
              "has.  Remove the adapter in Settings > Bluetooth & devices, open the\n"
              "adapter's Low Energy pairing window (L, or Command+Ctrl+M) and try again.\n"
              "(Bluetooth said: BluetoothError: Insufficient Encryption)");

    // Another refusal after pairing goes on as the library's error.
    d.notify_errors = {"Insufficient Encryption", "Operation failed"};
    fake->devices = {d};
    EXPECT_EQ(make("ble", windows(), true).error, "Operation failed\n(Bluetooth said: BluetoothError: Operation failed)");
    // One pairing for each of the three ports above: a refusal after pairing doesn't start
    // another.
    EXPECT_EQ(fake->pair_calls(), 3);
}

TEST_F(BleSerialTest, WindowsReachesAPairedAdapterThatDoesNotShow) {
    FakeDevice hidden = adapter("AA:BB:CC:DD:EE:FF");
    // A hidden device sends no advertisement, so the name in the paired record is all the port can
    // go by.
    hidden.record.name = "Velkor Adapter";
    hidden.visible = false;
    hidden.paired = true;
    // Also paired, and first in the list, so the port has to choose by name and not take the first
    // paired device.
    FakeDevice other = stranger("11:22:33:44:55:66", "Nimbus Adapter");
    other.paired = true;
    fake->devices = {other, hidden};
    Made m = make("ble", windows());
    ASSERT_TRUE(m.port) << m.error;
    EXPECT_EQ(m.port->identifier(), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(fake->connected(), std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
    m.port->close();

    // A remembered name takes only that paired adapter.
    fake->devices = {other, hidden};
    // Neither paired device has this address. The paired Velkor adapter must not be offered in its
    // place, even though a search by name would take it.
    EXPECT_EQ(make("ble:00:00:00:00:00:00", windows(), true).error, NOT_SHOWN);
}

// ---- Data path -------------------------------------------------------------

class OpenPortTest : public BleSerialTest {
protected:
    std::shared_ptr<BleSerial> port;
    // The port's clocks, standing still until a test moves them. The port may read them from
    // another thread, so clock_mutex guards both.
    double wall = 1000000.0;
    double mono = 100.0;
    std::mutex clock_mutex;

    // The environment is taken by value and gets this fixture's clocks, replacing those it came
    // with. They point back at the fixture, so the port must be closed before the fixture goes.
    void open(FakeDevice d = adapter("AA:AA:AA:AA:AA:AA"), BleEnvironment env = plain()) {
        fake->devices = {d};
        env.wall_now = [this] {
            std::lock_guard<std::mutex> lock(clock_mutex);
            return wall;
        };
        env.mono_now = [this] {
            std::lock_guard<std::mutex> lock(clock_mutex);
            return mono;
        };
        Made m = make("ble", env, true);
        ASSERT_TRUE(m.port) << m.error;
        port = m.port;
        // Takes the greeting out of the buffer, so tests start with nothing waiting. The counters
        // still include it: one notification and 26 bytes.
        ASSERT_EQ(port->read(1000), OURS);
    }
    // The monotonic clock stays where it is, so the gap between the two is what a sleeping
    // computer would show.
    void jump_wall(double seconds) {
        std::lock_guard<std::mutex> lock(clock_mutex);
        wall += seconds;
    }
    // Closes the port while its fake is still installed. A test that already closed the port may
    // leave it here, since a second close does nothing; one that reset the pointer is skipped.
    void TearDown() override {
        if (port) port->close();
        BleSerialTest::TearDown();
    }
};

TEST_F(OpenPortTest, PiecesGoThreeInFourWithoutResponseAndTheLastWithResponse) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    // Makes the chunk 20 bytes, so the 100 bytes below go out in five pieces.
    d.max_write_without_response = 20;
    open(d);
    Bytes data;
    for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(port->write(data), 100u);
    port->flush();
    EXPECT_EQ(port->out_waiting(), 0u);
    auto w = fake->writes();
    ASSERT_EQ(w.size(), 5u);
    // The fourth piece asks for a response because of the three-in-four rule, the fifth because it
    // is the last one queued. The single "k" afterwards is a last piece too.
    const bool want[] = {false, false, false, true, true};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(w[i].with_response, want[i]) << i;
        EXPECT_EQ(w[i].data, data.substr(i * 20, 20));
    }
    port->write("k");
    port->flush();
    w = fake->writes();
    ASSERT_EQ(w.size(), 6u);
    EXPECT_TRUE(w[5].with_response);
    EXPECT_EQ(w[5].data, "k");
}

TEST_F(OpenPortTest, ReadHandsOutWhatArrivedAndWaitsOnlyItsTimeOut) {
    open();
    EXPECT_EQ(port->in_waiting(), 0u);
    // A time out is no error: the read comes back empty.
    EXPECT_EQ(port->read(10), "");
    fake->notify("hello");
    // Notifications arrive on another thread, so the test has to wait for them before it counts.
    ASSERT_TRUE(test::eventually([&] { return port->in_waiting() == 5; }));
    EXPECT_EQ(port->read(2), "he");
    // Without a size, read() takes one byte. That leaves "lo", which together with "!!" makes the
    // 4 bytes awaited below.
    EXPECT_EQ(port->read(), "l");
    fake->notify("!!");
    ASSERT_TRUE(test::eventually([&] { return port->in_waiting() == 4; }));
    port->reset_input_buffer();
    EXPECT_EQ(port->in_waiting(), 0u);
    // Emptying the buffer doesn't touch the counters: the greeting, "hello" and "!!" are three
    // notifications of 26 + 5 + 2 = 33 bytes.
    EXPECT_EQ(port->rx_notes(), 3);
    EXPECT_EQ(port->rx_bytes(), static_cast<long long>(OURS.size() + 7));
}

TEST_F(OpenPortTest, ALostLinkIsReportedAfterWhatArrivedBeforeIt) {
    open();
    fake->notify("last words");
    ASSERT_TRUE(test::eventually([&] { return port->in_waiting() == 10; }));
    fake->lose_link(/*stale=*/true);  // another client's report changes nothing
    fake->lose_link();
    const std::string lost = "the Bluetooth link to the adapter was lost";
    // Buffered bytes first, whatever the link's state.
    EXPECT_EQ(port->in_waiting(), 10u);
    EXPECT_EQ(port->read(100), "last words");
    // With the buffer empty, in_waiting() throws the reason instead of returning 0. The loss is
    // reported on another thread, so it may take a few tries.
    ASSERT_TRUE(test::eventually([&] {
        try {
            port->in_waiting();
            return false;
        } catch (const PortError& e) {
            return std::string(e.what()) == lost;
        }
    }));
    // Both directions give the same reason, and go on giving it.
    for (auto op : std::vector<std::function<void()>>{[&] { port->read(); }, [&] { port->write("x"); }}) {
        try {
            op();
            ADD_FAILURE() << "no error";
        } catch (const PortError& e) {
            EXPECT_EQ(std::string(e.what()), lost);
        }
    }
    EXPECT_EQ(port->out_waiting(), 0u) << "a failed write queues nothing";
    port->flush();  // nothing queued: nothing to wait for
    port->close();
    try {
        port->read();
        ADD_FAILURE();
    } catch (const PortError& e) {
        EXPECT_EQ(std::string(e.what()), lost) << "close keeps the first reason";
    }
    EXPECT_EQ(fake->disconnected(), std::vector<std::string>{"AA:AA:AA:AA:AA:AA"}) << "and still lets go";
}

TEST_F(OpenPortTest, AStaleClientsReportChangesNothing) {
    open();
    fake->lose_link(/*stale=*/true);
    // Give the report time to arrive, then the link is still usable.
    fake->notify("x");
    ASSERT_TRUE(test::eventually([&] { return port->in_waiting() == 1; }));
    EXPECT_EQ(port->read(), "x");
    EXPECT_EQ(port->in_waiting(), 0u);
}

TEST_F(OpenPortTest, TheSleepTestCountsOnlyAForwardJumpOfMoreThanFiveSeconds) {
    open();
    // Exactly five seconds is not enough; the jump has to be larger.
    jump_wall(5.0);
    EXPECT_EQ(port->in_waiting(), 0u);
    // Going back counts for nothing, but the port must take the earlier time as its new base.
    // After the next jump the clock is still far behind where it started, so a comparison with the
    // time of opening would miss the sleep.
    jump_wall(-3600);
    EXPECT_EQ(port->in_waiting(), 0u);
    jump_wall(5.1);
    try {
        port->in_waiting();
        ADD_FAILURE() << "no error";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "this computer was asleep");
    }
    // The wall clock hasn't moved again: the link has ended, and the reason holds for later calls.
    EXPECT_THROW(port->write("x"), PortError);
}

TEST_F(OpenPortTest, AStalledPieceEndsTheLinkAfterFiveSeconds) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    d.writes_hang = true;
    open(d);
    // Real time is measured because the port's own monotonic clock stands still in this fixture,
    // and the stall is noticed all the same.
    const double start = mono_now();
    port->write("stuck");
    try {
        port->flush();
        ADD_FAILURE() << "flush returned";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "the adapter stopped answering over Bluetooth");
    }
    const double took = mono_now() - start;
    // A little under five seconds allows for timer rounding; the upper limit is wide for slow
    // machines.
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 30.0);
    // It was never confirmed, so it still counts as waiting.
    EXPECT_EQ(port->out_waiting(), 5u) << "the piece stays queued";
    EXPECT_THROW(port->write("more"), PortError);
    // Lets the held write finish before TearDown() closes the port.
    fake->release_writes();
}

TEST_F(OpenPortTest, AFailedWriteGivesItsTextAsTheReason) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    // An ordinary write error is quoted in the reason, unlike a service that has left, which the
    // next test expects to be told as a lost link.
    d.write_error = "Not connected";
    open(d);
    port->write("x");
    try {
        port->flush();
        ADD_FAILURE() << "flush returned";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "Bluetooth write failed (Not connected)");
    }
    // The byte that failed is still counted as unsent.
    EXPECT_EQ(port->out_waiting(), 1u);
}

TEST_F(OpenPortTest, AWriteToADeviceWhoseBluetoothServiceLeftLosesTheLink) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    d.gone_at = test::GoneAt::write;
    open(d);
    port->write("x");
    try {
        port->flush();
        ADD_FAILURE() << "flush returned";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "the Bluetooth link to the adapter was lost");
    }
}

TEST_F(OpenPortTest, AFullQueueMakesWriteWaitThenTimeOutQueueingNothing) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    d.writes_hang = true;
    open(d);
    // Far below the five seconds after which a stalled piece ends the link, so both waits here run
    // into the write time out first.
    port->set_write_timeout_plain(0.5);
    // Below the limit a write of any size is queued whole.
    EXPECT_EQ(port->write(Bytes(BLE_OUT_LIMIT - 1, 'a')), BLE_OUT_LIMIT - 1);
    EXPECT_EQ(port->write(Bytes(100, 'b')), 100u);
    EXPECT_EQ(port->out_waiting(), BLE_OUT_LIMIT + 99);
    const double start = mono_now();
    try {
        port->write("c");
        ADD_FAILURE() << "queued";
    } catch (const PortTimeoutError& e) {
        EXPECT_STREQ(e.what(), "Write timeout");
    }
    EXPECT_GE(mono_now() - start, 0.45);
    EXPECT_EQ(port->out_waiting(), BLE_OUT_LIMIT + 99);
    try {
        // flush() obeys the same write time out, but the queue stays too full to be drained while
        // the writes hang.
        port->flush();
        ADD_FAILURE();
    } catch (const PortTimeoutError& e) {
        EXPECT_STREQ(e.what(), "Write timeout");
    }
    fake->release_writes();
}

TEST_F(OpenPortTest, CtrlCEndsTheMainThreadsWaitsForTheQueue) {
    install_interrupt_handler();  // this thread takes Ctrl+C, as the program's main thread does
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    d.writes_hang = true;
    open(d);
    port->set_write_timeout_plain(0);  // no limit: only Ctrl+C ends the waits
    // Fills the queue exactly to the limit, which is enough to make the next write wait.
    port->write(Bytes(BLE_OUT_LIMIT, 'a'));
    // Raised before the wait begins, so a pending interrupt must end it too. One interrupt ends
    // one wait, which is why flush() needs another.
    raise_interrupt();
    EXPECT_THROW(port->write("b"), Interrupted);
    raise_interrupt();
    EXPECT_THROW(port->flush(), Interrupted);
    // The "b" was not queued, and the interrupts took nothing out of the queue.
    EXPECT_EQ(port->out_waiting(), BLE_OUT_LIMIT);
    fake->release_writes();
}

TEST_F(OpenPortTest, CloseWakesAWaitingReaderWithClosed) {
    open();
    std::atomic<bool> done{false};
    std::string reason;
    // read() returns empty at each time out, so the loop goes on until closing makes it throw.
    std::thread reader([&] {
        try {
            for (;;) port->read();
        } catch (const PortError& e) {
            reason = e.what();
        }
        done = true;
    });
    port->close();
    // The reader writes reason, so it may be looked at only after the join.
    reader.join();
    EXPECT_EQ(reason, "closed");
    EXPECT_EQ(fake->disconnected(), std::vector<std::string>{"AA:AA:AA:AA:AA:AA"});
    // Closing a second time must not disconnect again.
    const int calls = fake->disconnect_calls();
    port->close();  // nothing more to do
    EXPECT_EQ(fake->disconnect_calls(), calls);
    EXPECT_EQ(port->out_waiting(), 0u);
    // Destroys the closed port here, and TearDown() finds nothing left to close.
    port.reset();
}

TEST_F(OpenPortTest, CloseReturnsInBoundedTimeWhenTheDisconnectHangs) {
    FakeDevice d = adapter("AA:AA:AA:AA:AA:AA");
    d.disconnect_hangs = true;
    open(d);
    const double start = mono_now();
    port->close();
    const double took = mono_now() - start;
    // close() gives the disconnect about two seconds before it gives up; the upper limit leaves
    // room for a slow machine.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 7.5);
    EXPECT_THROW(port->read(), PortError);
    port.reset();
}

TEST(RawLog, EveryNotificationIsAppendedAsItCame) {
    // The port is built directly here, so the raw log reaches it just as the test sets it.
    auto fake = FakeCentral::install();
    test::ScratchFolder dir;
    const std::string path = (dir.path() / "raw.bin").string();
    {
        // Written first to show that the log is appended to and not started afresh. The temporary
        // stream closes at once, before the port opens the file.
        std::ofstream(path, std::ios::binary) << "before|";
    }
    // A file that can be written, one in a folder that doesn't exist, and an empty name. The last
    // two must neither stop the port nor print a word.
    for (std::optional<std::string> log : {std::optional<std::string>(path),
                                           std::optional<std::string>((dir.path() / "no" / "such.bin").string()),
                                           std::optional<std::string>("")}) {
        fake->devices = {adapter("AA:AA:AA:AA:AA:AA")};
        BleEnvironment env;
        env.windows = false;
        env.rawlog = log;
        testing::internal::CaptureStdout();
        BleSerial port("ble", 0.05, 30.0, true, env);
        // Outgoing bytes stay out of the log, as the comparison at the end shows.
        port.write("typed");
        port.flush();
        // The length is given because the text starts with a zero byte, which would otherwise end
        // it at once.
        fake->notify(Bytes("\x00\xff\r\n", 4));
        // The greeting hasn't been read here, so it is still waiting along with the four new
        // bytes.
        ASSERT_TRUE(test::eventually([&] { return port.in_waiting() == OURS.size() + 4; }));
        port.close();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The greeting and the four bytes appear once, from the first round alone. The bytes are
    // unchanged: the zero byte and the line end are kept.
    EXPECT_EQ(got, "before|" + OURS + Bytes("\x00\xff\r\n", 4));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
    FakeCentral::uninstall();
}

}  // namespace
}  // namespace velkor
