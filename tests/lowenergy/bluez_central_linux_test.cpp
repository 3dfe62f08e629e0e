// The BlueZ central against a stand-in BlueZ on a private bus, with the
// adapter simulator behind its Nordic UART service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "lowenergy/bluetooth_thread.h"
#include "lowenergy/bluez_central_linux.h"
#include "support/eventually.h"
#include "support/fake_bluez.h"
#include "support/sim_process.h"

// The devices are written with designated initializers, naming only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velkor {
namespace {

using test::BluezDevice;
using test::BluezStart;
using test::BluezStop;
using test::FakeBluez;
using test::SimProcess;

// The tests write to the first characteristic and get their notifications from the second.
const std::string NUS_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
const std::string NUS_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
// Records come back with the address in this upper-case form, even when the search was given lower
// case.
const std::string ADAPTER = "C0:FF:EE:00:00:01";
const std::string OTHER = "C0:FF:EE:00:00:02";

// start() has to come before the first with_central(): it puts the private bus address into the
// environment, where D-Bus clients look for the system bus. with_central() then runs one coroutine
// on the Bluetooth thread while the test waits for its result. A test can therefore fill plain
// locals inside the body and read them once the call has returned.
class BluezCentral : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a machine without the tools reports
        // skipped tests and not failed ones.
        if (!test::fake_bluez_possible()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock missing";
    }

    // The 1 given to setenv overwrites what an earlier test left there, so each test reaches its
    // own bus.
    void start(std::vector<BluezDevice> devices, bool powered = true) {
        fake_ = std::make_unique<FakeBluez>(std::move(devices), powered);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fake_->bus_address().c_str(), 1);
    }

    // Runs `body` with a fresh BlueZ central on the Bluetooth thread; the
    // central is made and dropped there.
    template <class F>
    auto with_central(F body, double timeout = 60) {
        // `body` is passed as a parameter and not captured, so it is moved into the coroutine's
        // frame. The bodies are coroutine lambdas that reach their captures through the lambda
        // object, which must therefore live until they finish. `central` sits in the same frame
        // and is released on the Bluetooth thread when the work ends. The return type is taken
        // from what `body` returns, so any awaitable works.
        auto work = [](F body) -> decltype(body(std::shared_ptr<BleCentral>())) {
            auto& io = ble_loop();
            auto central = make_bluez_central(io);
            co_return co_await body(central);
        };
        // What the coroutine throws comes out of this call on the test's own thread; the tests
        // that expect errors rely on that.
        return ble_run(work(std::move(body)), timeout);
    }

    // Belongs to the fixture, so it outlives the locals of the test body, such as a SimProcess it
    // is connected to.
    std::unique_ptr<FakeBluez> fake_;
};

TEST_F(BluezCentral, DiscoveryListsEachDeviceOnceInTheOrderSeenWithNameAndSignal) {
    // A device without .name gets the fake's default, "Velkor Adapter" in the checks below, while
    // .name = std::nullopt makes one that has no name at all.
    start({{.address = ADAPTER, .rssi = -40},
           {.address = OTHER, .name = std::nullopt, .rssi = std::nullopt},
           {.address = "C0:FF:EE:00:00:03", .name = "Thermometer", .rssi = -80}});
    // The return type must be written out, since a coroutine lambda can't deduce it from
    // co_return.
    auto found = with_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::vector<Discovered>> {
        co_return co_await c->discover(1.5);
    });
    // ASSERT and not EXPECT: with fewer than three entries the indexing below would run past the
    // end.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].device.address, ADAPTER);
    EXPECT_EQ(found[0].adv.local_name, "Velkor Adapter");
    EXPECT_EQ(found[0].device.name, "Velkor Adapter");
    EXPECT_EQ(found[0].adv.rssi, -40);
    EXPECT_EQ(found[1].device.address, OTHER);
    EXPECT_EQ(found[1].device.name, std::nullopt);  // BlueZ's alias "C0-FF-..." is no name
    EXPECT_EQ(found[1].adv.local_name, std::nullopt);
    EXPECT_EQ(found[1].adv.rssi, std::nullopt);
    EXPECT_EQ(found[2].adv.local_name, "Thermometer");
    EXPECT_EQ(found[2].adv.rssi, -80);
}

TEST_F(BluezCentral, ASearchSeesTheNameThatALaterAdvertisementBrings) {
    start({{.address = ADAPTER, .name_later = true}});
    // Filled on the Bluetooth thread and read here only after with_central() has returned, so it
    // needs no lock.
    std::vector<std::optional<std::string>> names;
    auto found = with_central([&](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
        co_return co_await c->find_device(
            [&](const DeviceRecord&, const Advertisement& adv) {
                // Each call is recorded, the rejected ones too. Returning false keeps the search
                // going; an absent name compares unequal to the text and so counts as a rejection.
                names.push_back(adv.local_name);
                return adv.local_name == "Velkor Adapter";
            },
            8.0);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, ADAPTER);
    // At least two calls: one without the name, which was turned down, and the one that matched.
    // Repeated advertisements may add more.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), std::nullopt);  // the first advertisement had no name
}

TEST_F(BluezCentral, ASearchByAddressFindsThatDeviceOrNothingWhenTimeIsUp) {
    // The wanted device comes second, so a search that took the first one it saw would fail.
    start({{.address = OTHER, .name = "Thermometer"}, {.address = ADAPTER}});
    auto found = with_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
        // Lower case on purpose: the address has to match whatever its letter case.
        co_return co_await c->find_by_address("c0:ff:ee:00:00:01", 8.0);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, ADAPTER);
    // Shows that the empty answer came from the time limit and not from giving up early. The bound
    // of 0.9 s leaves some slack under the 1.0 s asked for.
    const double t0 = mono_now();
    auto none = with_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
        co_return co_await c->find_by_address("C0:FF:EE:00:00:99", 1.0);
    });
    EXPECT_FALSE(none);
    EXPECT_GE(mono_now() - t0, 0.9);
}

// A busy BlueZ may report the devices in range before it answers
// StartDiscovery, and answer only after the search's time is up: what it
// reported counts all the same, the first time (devices new on the bus) and
// later (devices it knows, advertising again).
TEST_F(BluezCentral, DevicesReportedBeforeTheTimeWasUpCountWhenTheSearchLooksLate) {
    start({{.address = ADAPTER, .rssi = -40}, {.address = OTHER, .name = "Thermometer", .rssi = -80}});
    // The answer comes about 0.4 s after a search of 0.1 s has run out, so the devices can only be
    // found by looking at what was reported meanwhile.
    fake_->command("answer_discovery_after 0.5");  // the searches below last 0.1 s
    // Each round makes a new central but keeps the same fake, which is why the devices are already
    // known in the second round.
    for (const char* round : {"new on the bus", "known to BlueZ"}) {
        SCOPED_TRACE(round);
        auto found = with_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::vector<Discovered>> {
            co_return co_await c->discover(0.1);
        });
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].device.address, ADAPTER);
        EXPECT_EQ(found[1].device.address, OTHER);
        EXPECT_EQ(found[1].adv.local_name, "Thermometer");
    }
    // The same delay with a predicate search, which must also go through what was reported before
    // it gives up.
    auto adapter = with_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
        co_return co_await c->find_device(
            [](const DeviceRecord&, const Advertisement& adv) { return adv.local_name == "Velkor Adapter"; }, 0.1);
    });
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->address, ADAPTER);
}

TEST_F(BluezCentral, PoweredOffIsBluetoothUnavailableTurnedOff) {
    start({{.address = ADAPTER}}, /*powered=*/false);
    try {
        with_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<int> {
            co_await c->discover(1.0);
            co_return 0;
        });
        // Reached only if the search ended without throwing.
        FAIL() << "no error";
    } catch (const BluetoothUnavailable& e) {
        // The reason is what callers can branch on, so it is checked here and the message text is
        // not.
        EXPECT_EQ(e.reason(), UnavailableReason::powered_off);
    }
}

// What one connection to the simulator through the fake gave.
struct Session {
    // Both stay empty if the client has no such characteristic, so the test asserts them before it
    // looks inside.
    std::optional<CharacteristicInfo> rx;
    std::optional<CharacteristicInfo> tx;
    std::string received;
};

TEST_F(BluezCentral, ConnectsNotifiesAndWritesThroughToTheAdapter) {
    // Comes before start() because the fake device needs the simulator's path as its console.
    SimProcess sim({}, /*tcp=*/true);
    start({{.address = ADAPTER, .console = sim.path(), .mtu = 185}});
    auto got = with_central([&](std::shared_ptr<BleCentral> c) -> asio::awaitable<Session> {
        Session s;
        auto dev = co_await c->find_by_address(ADAPTER, 8.0);
        auto client = c->new_client(*dev, [](const BleClient*) {});
        co_await client->connect(20);
        s.rx = client->characteristic(NUS_RX);
        s.tx = client->characteristic(NUS_TX);
        // Shared with the callback, so a notification that arrives late still finds a living
        // string.
        auto text = std::make_shared<std::string>();
        NotifyCallback on_data = [text](const Bytes& b) { *text += b; };
        // Notifications go on before the first write; otherwise the start of the answer could be
        // missed.
        co_await client->start_notify(NUS_TX, on_data);
        // The last argument asks for a response. This write goes without one and the next one with
        // it, which the fake counts as one command and one request.
        co_await client->write(NUS_RX, "D", false);
        co_await client->write(NUS_RX, "\r", true);
        // Up to 200 waits of 0.05 s, about 10 s in all. Running out throws nothing; the checks
        // below then fail and print what did arrive.
        for (int i = 0; i < 200 && text->find("Clock") == std::string::npos; ++i) co_await ble_sleep(0.05);
        s.received = *text;
        co_await client->disconnect();
        co_return s;
    });
    ASSERT_TRUE(got.rx);
    ASSERT_TRUE(got.tx);
    // A write carries one opcode byte and two handle bytes ahead of its data, so an MTU of 185
    // leaves 182.
    EXPECT_EQ(got.rx->max_write_without_response, 182);  // the MTU less 3
    EXPECT_NE(std::find(got.tx->properties.begin(), got.tx->properties.end(), "notify"), got.tx->properties.end());
    // Stops after the "v", so a new version number doesn't break the test.
    EXPECT_NE(got.received.find("[Velkor Adapter v"), std::string::npos) << got.received;
    EXPECT_NE(got.received.find("Clock: 192 MHz"), std::string::npos) << got.received;
    auto stats = fake_->stats(ADAPTER);
    EXPECT_EQ(stats.command, 1);
    EXPECT_EQ(stats.request, 1);
    // Waits for the state to change, as the fake may see the disconnect a little later than the
    // client.
    EXPECT_TRUE(fake_->wait_connected(ADAPTER, false));
}

TEST_F(BluezCentral, WithoutAnMtuPropertyTheLargestWriteIsUnknown) {
    SimProcess sim({}, /*tcp=*/true);
    // Here std::nullopt leaves the property out altogether, unlike a small or zero MTU.
    start({{.address = ADAPTER, .console = sim.path(), .mtu = std::nullopt}});
    auto rx = with_central([&](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<CharacteristicInfo>> {
        auto dev = co_await c->find_by_address(ADAPTER, 8.0);
        auto client = c->new_client(*dev, [](const BleClient*) {});
        co_await client->connect(20);
        auto info = client->characteristic(NUS_RX);
        co_await client->disconnect();
        co_return info;
    });
    ASSERT_TRUE(rx);
    // The limit has to stay unknown; a guessed default would be taken for a real one by whoever
    // splits writes.
    EXPECT_EQ(rx->max_write_without_response, std::nullopt);
}

TEST_F(BluezCentral, ALinkThatTheDeviceDropsIsReportedWithItsClient) {
    SimProcess sim({}, /*tcp=*/true);
    start({{.address = ADAPTER, .console = sim.path()}});
    // Written on the Bluetooth thread and read on this one, hence atomic. The callback holds its
    // own reference, so a late report still has somewhere to go.
    auto reported = std::make_shared<std::atomic<const BleClient*>>(nullptr);
    auto client_ptr = std::make_shared<std::atomic<const BleClient*>>(nullptr);
    // Keeps the client alive after with_central() has let go of its central, so that there is
    // still a client to report the loss.
    std::shared_ptr<BleClient> keep;
    with_central([&](std::shared_ptr<BleCentral> c) -> asio::awaitable<int> {
        auto dev = co_await c->find_by_address(ADAPTER, 8.0);
        // Captures only `reported`: holding the client as well would make it own itself through
        // its callback.
        keep = c->new_client(*dev, [reported](const BleClient* who) { *reported = who; });
        *client_ptr = keep.get();
        co_await keep->connect(20);
        co_return 0;
    });
    fake_->drop(ADAPTER);
    EXPECT_TRUE(test::eventually([&] { return reported->load() != nullptr; }, 10.0));
    // Compares identity: the callback must name the very client that lost its link, since an owner
    // may have replaced it by then.
    EXPECT_EQ(reported->load(), client_ptr->load());
    // Dropped on the Bluetooth thread, where the client lives.
    ble_run([](std::shared_ptr<BleClient>) -> asio::awaitable<void> { co_return; }(std::move(keep)), 10);
}

TEST_F(BluezCentral, AWriteThatNeverCompletesIsCancelledByItsTimeLimit) {
    SimProcess sim({}, /*tcp=*/true);
    // The fake takes the write but doesn't finish it, so only the limit of 1.0 s below can end the
    // wait.
    start({{.address = ADAPTER, .console = sim.path(), .stall_writes = true}});
    const double t0 = mono_now();
    EXPECT_THROW(with_central([&](std::shared_ptr<BleCentral> c) -> asio::awaitable<int> {
                     auto dev = co_await c->find_by_address(ADAPTER, 8.0);
                     auto client = c->new_client(*dev, [](const BleClient*) {});
                     co_await client->connect(20);
                     co_await within(1.0, client->write(NUS_RX, "x", true));
                     co_return 0;
                 }),
                 TimeoutError);
    // The limits inside add up to 29 s: 8 for the search, 20 to connect and 1 for the write. An
    // end brought about by the 60 s limit of with_central() would fail here.
    EXPECT_LT(mono_now() - t0, 30.0);
}

TEST_F(BluezCentral, BluezErrorsKeepTheirNameAsKind) {
    // The fake is given the short name; the client has to report it with the full D-Bus prefix.
    start({{.address = ADAPTER, .connect_error = "Failed"}});
    try {
        with_central([&](std::shared_ptr<BleCentral> c) -> asio::awaitable<int> {
            auto dev = co_await c->find_by_address(ADAPTER, 8.0);
            auto client = c->new_client(*dev, [](const BleClient*) {});
            co_await client->connect(20);
            co_return 0;
        });
        FAIL() << "no error";
    } catch (const BluetoothError& e) {
        EXPECT_EQ(e.kind(), "org.bluez.Error.Failed");
        // The message is BlueZ's own text without the error name in front, as kind() carries that
        // separately.
        EXPECT_STREQ(e.what(), "connect refused");
    }
}

TEST_F(BluezCentral, PresentOnlyWhenTheBusAnswersAndBluezIsOnIt) {
    // No devices at all: presence depends on the service and not on what is in range.
    start({});
    EXPECT_TRUE(bluez_present());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velkor-test-bus", 1);
    // A bus that can't be reached gives false and not an exception. The variable keeps this
    // address until the next start() replaces it.
    EXPECT_FALSE(bluez_present());
}

// ---- BlueZ restarting ------------------------------------------------------

// One central that outlives BlueZ restarts between the works run on it; it
// and the clients are made and dropped on the Bluetooth thread.
class BluezRestart : public BluezCentral {
protected:
    // Moving the pointers into the parameters of an empty coroutine hands the fixture's references
    // to the Bluetooth thread, where they are released. The members are empty afterwards, so
    // destroying the fixture frees nothing on the test thread. After a skipped test both are empty
    // already and nothing is run.
    void TearDown() override {
        if (central_ || !clients_.empty()) {
            auto drop = [](std::shared_ptr<BleCentral>,
                           std::vector<std::shared_ptr<BleClient>>) -> asio::awaitable<void> { co_return; };
            ble_run(drop(std::move(central_), std::move(clients_)), 10);
        }
    }

    // Like with_central(), but all calls in a test share one central, so what it remembers across
    // a restart is put to the test.
    template <class F>
    auto on_central(F body, double timeout = 60) {
        // Made on first use and not in SetUp, because start() must have set the bus address by
        // then.
        if (!central_) {
            auto make = []() -> asio::awaitable<std::shared_ptr<BleCentral>> {
                co_return make_bluez_central(ble_loop());
            };
            central_ = ble_run(make(), 10);
        }
        auto work = [](std::shared_ptr<BleCentral> c, F body) -> decltype(body(c)) { co_return co_await body(c); };
        return ble_run(work(central_, std::move(body)), timeout);
    }

    // A client connected to `address` with notifications on; what arrives
    // gathers in `text`, a loss report sets `lost`. Index into clients_.
    struct Linked {
        // Stays valid for the whole test, since clients_ only grows until TearDown.
        size_t index;
        std::shared_ptr<std::string> text = std::make_shared<std::string>();
        std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    };
    // The slot is reserved first and filled before connecting. If the connect throws, the client
    // is still in clients_ and TearDown drops it on the right thread.
    Linked link(const std::string& address) {
        Linked l;
        l.index = clients_.size();
        clients_.emplace_back();
        on_central([&](std::shared_ptr<BleCentral> c) -> asio::awaitable<int> {
            auto dev = co_await c->find_by_address(address, 8.0);
            // Turns a missing device into a clear test failure before `dev` is dereferenced.
            if (!dev) throw std::runtime_error(address + " not found");
            // A local copy lets the callback own the flag itself and not refer to `l`, which is
            // gone once link() has returned.
            auto lost = l.lost;
            auto client = c->new_client(*dev, [lost](const BleClient*) { *lost = true; });
            clients_[l.index] = client;
            co_await client->connect(20);
            auto text = l.text;
            NotifyCallback on_data = [text](const Bytes& b) { *text += b; };
            co_await client->start_notify(NUS_TX, on_data);
            co_return 0;
        });
        return l;
    }

    // Types "D" and Enter on the client; what came back until the adapter's report.
    std::string ask_report(const Linked& l) {
        return on_central([&](std::shared_ptr<BleCentral>) -> asio::awaitable<std::string> {
            auto client = clients_[l.index];
            // Without this the "Clock" of an earlier report would end the loop below at once, and
            // the old text would pass for a new answer.
            l.text->clear();
            co_await client->write(NUS_RX, "D\r", true);
            // Gives up after about 10 s and returns what there is, so the caller's check fails
            // with the text in view.
            for (int i = 0; i < 200 && l.text->find("Clock") == std::string::npos; ++i) co_await ble_sleep(0.05);
            co_return *l.text;
        });
    }

    // What a write on the client gave: "" when it went through, else the
    // error's kind and text.
    std::string write_outcome(const Linked& l) {
        return on_central([&](std::shared_ptr<BleCentral>) -> asio::awaitable<std::string> {
            auto client = clients_[l.index];
            std::string outcome;
            try {
                co_await client->write(NUS_RX, "x", true);
            } catch (const BluetoothError& e) {
                // Other exception types are not caught here; they leave through on_central() and
                // fail the test.
                outcome = e.kind() + ": " + e.what();
            }
            co_return outcome;
        });
    }

    // The client stays in clients_ after this, so the other indexes keep their meaning.
    void disconnect(const Linked& l) {
        on_central([&](std::shared_ptr<BleCentral>) -> asio::awaitable<int> {
            co_await clients_[l.index]->disconnect();
            co_return 0;
        });
    }

    std::shared_ptr<BleCentral> central_;
    // Entries are not removed during a test, because a Linked refers to its client by position.
    std::vector<std::shared_ptr<BleClient>> clients_;
};

// `what` also becomes the last part of the test's name, so it may hold only letters, digits and
// underscores.
struct Restart {
    const char* what;
    BluezStop stop;
    BluezStart start;
};

// Found by GoogleTest through the namespace of Restart; without it a failure would print the
// parameter as raw bytes.
void PrintTo(const Restart& r, std::ostream* os) { *os << r.what; }

class BluezRestarts : public BluezRestart, public ::testing::WithParamInterface<Restart> {};

TEST_P(BluezRestarts, TheLinkIsLostAndTheDeviceIsReachedAgainOnTheBluezThatCameBack) {
    SimProcess sim({}, /*tcp=*/true);
    start({{.address = ADAPTER, .console = sim.path()}});
    Linked first = link(ADAPTER);
    std::string report = ask_report(first);
    ASSERT_NE(report.find("Clock: 192 MHz"), std::string::npos) << report;

    fake_->stop(GetParam().stop);
    // The loss is waited for before the next write, so that write meets a client that already
    // knows BlueZ has gone.
    EXPECT_TRUE(test::eventually([&] { return first.lost->load(); }, 10.0)) << "the link was not reported lost";
    // What BlueZ had is gone with it: no D-Bus error about a missing object.
    EXPECT_TRUE(write_outcome(first).starts_with("BluetoothGone: ")) << write_outcome(first);

    fake_->start(GetParam().start);
    // A new search and a new client on the same central: it has to follow BlueZ to the restarted
    // service by itself.
    Linked second = link(ADAPTER);
    report = ask_report(second);
    EXPECT_NE(report.find("Clock: 192 MHz"), std::string::npos) << report;
    // One opening for each link; the failed write in between must not have opened the console
    // again.
    EXPECT_EQ(sim.opens(), 2);

    // The first client belongs to the BlueZ that left: nothing it does
    // reaches the new one, even where the objects have the same paths.
    EXPECT_TRUE(write_outcome(first).starts_with("BluetoothGone: ")) << write_outcome(first);
    // Must neither throw nor cut the second link. With the adapter back as hci0 the device has its
    // old path, so a disconnect sent by path alone would hit the new connection; the check after
    // this would show it.
    disconnect(first);
    EXPECT_TRUE(fake_->connected(ADAPTER));
    report = ask_report(second);
    EXPECT_NE(report.find("Clock: 192 MHz"), std::string::npos) << report;
    disconnect(second);
    EXPECT_TRUE(fake_->wait_connected(ADAPTER, false));
}

// The cases vary how BlueZ ends, whether the adapter returns under its old name or a new one,
// whether its return is announced, and whether power comes at once. Power after 1.0 s falls well
// inside the 8 s that link() searches.
INSTANTIATE_TEST_SUITE_P(
    Ways, BluezRestarts,
    ::testing::Values(Restart{"CrashThenHci1", BluezStop::crash, {.adapter = "hci1"}},
                      Restart{"ShutDownThenHci1Announced", BluezStop::shut_down, {.adapter = "hci1", .announce = true}},
                      Restart{"CrashThenHci0", BluezStop::crash, {.adapter = "hci0"}},
                      Restart{"CrashThenHci0Announced", BluezStop::crash, {.adapter = "hci0", .announce = true}},
                      Restart{"ShutDownThenHci0", BluezStop::shut_down, {.adapter = "hci0"}},
                      Restart{"CrashThenHci1SwitchedOnLater", BluezStop::crash,
                              {.adapter = "hci1", .powered_after = 1.0}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(BluezRestart, AfterARestartSearchesSeeOnlyTheDevicesOfTheBluezThatCameBack) {
    SimProcess sim({}, /*tcp=*/true);
    SimProcess other({}, /*tcp=*/true);
    start({{.address = ADAPTER, .console = sim.path()}});
    Linked first = link(ADAPTER);
    fake_->stop(BluezStop::crash);
    // The restart must not begin until the loss was noticed, or the test would be about a
    // different order of events.
    ASSERT_TRUE(test::eventually([&] { return first.lost->load(); }, 10.0));
    // The adapter that was connected is out of range now; another is in range.
    fake_->start({.adapter = "hci0", .devices = std::vector<BluezDevice>{{.address = OTHER, .console = other.path()}}});

    // Searches by name because both adapters carry the same one: a leftover record of the first
    // would match and give the wrong address.
    auto found = on_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
        co_return co_await c->find_device(
            [](const DeviceRecord&, const Advertisement& adv) { return adv.local_name == "Velkor Adapter"; }, 8.0);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, OTHER);
    auto listed = on_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::vector<Discovered>> {
        co_return co_await c->discover(1.5);
    });
    // Exactly one entry: a device remembered from before the crash would make it two.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].device.address, OTHER);
    Linked second = link(OTHER);
    std::string report = ask_report(second);
    EXPECT_NE(report.find("Clock: 192 MHz"), std::string::npos) << report;
    disconnect(second);
}

TEST_F(BluezRestart, ASearchWhileBluezIsAwayFindsNothingOrWhatItBringsWhenItComesBack) {
    SimProcess sim({}, /*tcp=*/true);
    start({{.address = ADAPTER, .console = sim.path()}});
    Linked first = link(ADAPTER);
    fake_->stop(BluezStop::crash);
    ASSERT_TRUE(test::eventually([&] { return first.lost->load(); }, 10.0));

    // Away for the whole search: nothing found, and no error.
    const double t0 = mono_now();
    // Runs wholly between stop() and start(), so there is no BlueZ to ask during this second.
    auto none = on_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
        co_return co_await c->find_by_address(ADAPTER, 1.0);
    });
    EXPECT_FALSE(none);
    EXPECT_GE(mono_now() - t0, 0.9);

    // Back during the search: found on the adapter it came back with.
    auto search = std::async(std::launch::async, [&] {
        // Needs its own thread because on_central() blocks until the search ends, while start()
        // has to be called during it. link() has already made central_, so this thread only reads
        // the pointer.
        return on_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
            co_return co_await c->find_by_address(ADAPTER, 40.0);
        });
    });
    // Lets the search get under way while BlueZ is still absent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No devices are named, and the search still expects ADAPTER: the fake brings back those it
    // had.
    fake_->start({.adapter = "hci1"});
    // Also passes on anything the search threw on its thread.
    auto found = search.get();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, ADAPTER);
}

TEST_F(BluezRestart, AnAdapterThatStaysOffAfterARestartIsSaidToBeOffFromTheNextSearchOn) {
    SimProcess sim({}, /*tcp=*/true);
    start({{.address = ADAPTER, .console = sim.path()}});
    Linked first = link(ADAPTER);
    fake_->stop(BluezStop::crash);
    ASSERT_TRUE(test::eventually([&] { return first.lost->load(); }, 10.0));
    // An hour is far longer than the test, so the adapter counts as one that stays off.
    fake_->start({.adapter = "hci1", .powered_after = 3600});
    // Both calls use the same central, which has to remember between them that the adapter already
    // had its chance to come on.
    auto search = [&] {
        return on_central([](std::shared_ptr<BleCentral> c) -> asio::awaitable<std::optional<DeviceRecord>> {
            co_return co_await c->find_by_address(ADAPTER, 1.0);
        });
    };
    // The first search gives it the time to come on, as BlueZ starting does.
    EXPECT_FALSE(search());
    try {
        search();
        ADD_FAILURE() << "no error";
    } catch (const BluetoothUnavailable& e) {
        // The same reason as for an adapter that was off from the beginning, so callers need no
        // special case for restarts.
        EXPECT_EQ(e.reason(), UnavailableReason::powered_off);
    }
}

}  // namespace
}  // namespace velkor
