/*
 * Checks the text rules around Low Energy: which port names ask for it, which name is remembered
 * after connecting, which advertised names and greetings belong to a known adapter, and which
 * error texts call for pairing. The checks are mostly tables run through one function, with the
 * input printed on failure to show the row. No radio is needed, as the ports are fakes and the one
 * BleSerial is built with support switched off. That test sets an override for availability and
 * has to take it back at its end.
 */
#include <gtest/gtest.h>

#include "core/ble_link.h"
#include "core/errors.h"
#include "lowenergy/ble.h"
#include "lowenergy/ble_serial.h"
#include "support/fake_port.h"

namespace velkor {
namespace {

// The name must be exactly "ble" or begin with "ble:", and nothing is trimmed. So "ble: " passes,
// because anything may follow the colon, while "ble " and "ble\n" fail.
TEST(IsBle, OnlyBleAndBleColonInAnyLetterCase) {
    for (const char* yes : {"ble", "BLE", "bLe", "ble:", "BLE:", "ble:AA:BB:CC:DD:EE:FF", "Ble:AA:bb", "ble: ",
                            "ble:ble:"}) {
        EXPECT_TRUE(is_ble(yes)) << yes;
    }
    for (const char* no : {"", " ble", "ble ", "blend", "ble-adapter", "/dev/ble", "COM5", "bl", "b:le", "ble\n",
                           "socket://ble:1"}) {
        EXPECT_FALSE(is_ble(no)) << no;
    }
}

// A port that connected over Low Energy to the given adapter.
class IdentifiedPort : public test::FakePort {
public:
    // An empty id plays a port that can't say which adapter it reached.
    explicit IdentifiedPort(std::string id) : id_(std::move(id)) {}
    bool is_ble() const override { return true; }
    std::string identifier() const override { return id_; }

private:
    std::string id_;
};

// The name changes only if it asks for Low Energy, the port is a Low Energy one and the identifier
// isn't empty. Each of the last three checks breaks one of these conditions and gets its name back
// as typed.
TEST(RememberedName, BleNamesBecomeTheAdaptersIdentifier) {
    IdentifiedPort x("AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("BLE", x), "ble:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("ble", x), "ble:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("Ble:", x), "ble:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("ble:AA:BB:CC:DD:EE:FF", x), "ble:AA:BB:CC:DD:EE:FF");
    IdentifiedPort nameless("");
    // Without this rule the result would be a bare "ble:" with no adapter behind it.
    EXPECT_EQ(remembered_name("BLE", nameless), "BLE");
    test::FakePort serial;
    EXPECT_EQ(remembered_name("/dev/ttyACM0", serial), "/dev/ttyACM0");
    EXPECT_EQ(remembered_name("ble", serial), "ble");
    EXPECT_EQ(remembered_name("COM5", x), "COM5");
}

TEST(BleSerial, WithoutSupportConstructingFailsAtOnceWithTheMissingSupportError) {
    set_ble_available_for_tests(false);
    for (const char* name : {"ble", "BLE:AA:BB:CC:DD:EE:FF"}) {
        for (bool quiet : {false, true}) {
            // Captured for quiet and not quiet alike: the error alone carries the message, so
            // nothing may be printed as well.
            testing::internal::CaptureStdout();
            try {
                BleSerial port(name, 0.05, 30.0, quiet);
                ADD_FAILURE() << "constructed";
            } catch (const UserError& e) {
                EXPECT_EQ(e.what(), ble_missing_text());
            }
            // Has to run in each round, since GoogleTest allows only one capture of stdout at a
            // time.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        }
    }
    // Takes the override back, so later tests see the real availability again.
    set_ble_available_for_tests(std::nullopt);
}

TEST(BleMissingText, SaysWhatToInstallOrThatThereIsNoBackend) {
    // Only key phrases are looked for, which leaves the wording around them free to change.
    const std::string text = ble_missing_text();
#if defined(_WIN32) || defined(__APPLE__)
    EXPECT_NE(text.find("no Low Energy support for this system"), std::string::npos) << text;
#else
    EXPECT_NE(text.find("bluez"), std::string::npos) << text;
    EXPECT_NE(text.find("bluetooth service"), std::string::npos) << text;
#endif
    EXPECT_NE(text.find("USB cable"), std::string::npos) << text;
}

// An advertised name that isn't empty decides alone: "Heart Rate" rules out a device whose own
// name is "Velkor Adapter". If it is empty or absent, the device's name is used. Letter case
// counts here, unlike in port names.
TEST(LooksLikeAdapter, GoesByTheAdvertisedNameElseTheDeviceName) {
    auto dev = [](std::optional<std::string> n) { return DeviceRecord{"AA:BB:CC:DD:EE:FF", n}; };
    auto adv = [](std::optional<std::string> n) { return Advertisement{n, -50}; };
    struct Case {
        DeviceRecord d;
        std::optional<Advertisement> a;
        bool want;
    };
    const Case cases[] = {
        {dev(std::nullopt), adv("Velkor Adapter"), true},
        {dev(std::nullopt), adv("Ostrel Adapter"), true},
        {dev(std::nullopt), adv("Velkor Adapter 2"), true},
        {dev(std::nullopt), adv("velkor adapter"), false},
        {dev(std::nullopt), adv("VELKOR ADAPTER"), false},
        {dev("Velkor Adapter"), adv(std::nullopt), true},
        {dev("Velkor Adapter"), adv(""), true},
        {dev("Velkor Adapter"), adv("Heart Rate"), false},
        {dev(std::nullopt), adv(std::nullopt), false},
        {dev(""), adv(""), false},
        {dev("Velkor Adapter"), std::nullopt, true},
        {dev("Thermometer"), std::nullopt, false},
    };
    for (const Case& c : cases) {
        // A case without an advertisement is passed as a null pointer, which the function must
        // accept.
        EXPECT_EQ(_looks_like_adapter(c.d, c.a ? &*c.a : nullptr), c.want)
            << c.d.name.value_or("-") << " / " << (c.a ? c.a->local_name.value_or("-") : "no adv");
    }
}

// No wrong product can mean a known adapter or no greeting at all; has_greeting() tells the two
// apart, so each row checks both.
TEST(WrongProduct, OnlyTheFirstGreetingCounts) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
        bool greeting;
    };
    // A greeting counts only at the very start or right after "\n"; a space or a lone "\r" before
    // it spoils it. The version needs a digit, with or without "v", and the name can't run over a
    // line end. In "junk\r\nmore\n[Nimbus Adapter 7]" the bracket follows "\n" and 7 is a digit,
    // so "Nimbus Adapter" is reported.
    const Case cases[] = {
        {"", std::nullopt, false},
        {"hello\r\n> ", std::nullopt, false},
        {"[Velkor Adapter v1.2]\r\n", std::nullopt, true},
        {"[Velkor Adapter 1.2]", std::nullopt, true},
        {"[Ostrel Adapter v3]", std::nullopt, true},
        {"[Nimbus Adapter v2.0]\r\n", std::string("Nimbus Adapter"), true},
        {"junk\r\nmore\n[Nimbus Adapter 7]", std::string("Nimbus Adapter"), true},
        {"x\r[Nimbus Adapter v1]", std::nullopt, false},
        {" [Nimbus Adapter v1]", std::nullopt, false},
        {"[Nimbus Adapter vx]", std::nullopt, false},
        {"[Nimbus Adapter ]", std::nullopt, false},
        {"[Velkor Adapter v1]\n[Nimbus Adapter v1]", std::nullopt, true},
        {"[Nimbus\nFoo Adapter v1]", std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrong_product(c.text), c.want) << c.text;
        EXPECT_EQ(has_greeting(c.text), c.greeting) << c.text;
    }
}

TEST(NeedsPairing, EncryptionAndAuthenticationInAnyCase) {
    for (const char* yes : {"Insufficient Encryption", "INSUFFICIENT ENCRYPTION", "Authentication failed",
                            "not encrypted", "insufficient authorization"})
        EXPECT_TRUE(_needs_pairing(std::runtime_error(yes))) << yes;
    // The first text contains "not" twice, which must not be enough without a word about
    // encryption or the like.
    for (const char* no : {"Device with address AA:BB not was not found", "unreachable", ""})
        EXPECT_FALSE(_needs_pairing(std::runtime_error(no))) << no;
}

}  // namespace
}  // namespace velkor
