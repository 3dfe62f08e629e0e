#include <gtest/gtest.h>

#include "core/errors.h"
#include "lowenergy/ble.h"
#include "support/fake_port.h"

namespace velkor {
namespace {

TEST(IsBle, OnlyBleAndBleColonInAnyLetterCase) {
    for (const char* yes : {"ble", "BLE", "bLe", "ble:", "BLE:", "ble:AA:BB:CC:DD:EE:FF", "Ble:AA:bb", "ble: ",
                            "ble:ble:"}) {
        EXPECT_TRUE(is_ble(yes)) << yes;
    }
    for (const char* no : {"", " ble", "ble ", "bleak", "ble-adapter", "/dev/ble", "COM5", "bl", "b:le", "ble\n",
                           "socket://ble:1"}) {
        EXPECT_FALSE(is_ble(no)) << no;
    }
}

// A port that connected over Low Energy to the given adapter.
class IdentifiedPort : public test::FakePort {
public:
    explicit IdentifiedPort(std::string id) : id_(std::move(id)) {}
    bool is_ble() const override { return true; }
    std::string identifier() const override { return id_; }

private:
    std::string id_;
};

TEST(RememberedName, LowEnergyNamesBecomeTheAdaptersIdentifier) {
    IdentifiedPort x("AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("BLE", x), "ble:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("ble", x), "ble:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("Ble:", x), "ble:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(remembered_name("ble:AA:BB:CC:DD:EE:FF", x), "ble:AA:BB:CC:DD:EE:FF");
    IdentifiedPort nameless("");
    EXPECT_EQ(remembered_name("BLE", nameless), "BLE");
    test::FakePort serial;
    EXPECT_EQ(remembered_name("/dev/ttyACM0", serial), "/dev/ttyACM0");
    EXPECT_EQ(remembered_name("ble", serial), "ble");
    // A serial name is never rewritten, whatever the port says of itself.
    EXPECT_EQ(remembered_name("COM5", x), "COM5");
}

TEST(BleSerial, WithoutSupportConstructingFailsAtOnceWithTheMissingSupportError) {
    ASSERT_FALSE(BLE_AVAILABLE);
    for (const char* name : {"ble", "ble:AA:BB", "BLE:"}) {
        for (bool quiet : {false, true}) {
            testing::internal::CaptureStdout();
            try {
                BleSerial port(name, 0.05, 30.0, quiet);
                ADD_FAILURE() << "constructed";
            } catch (const UserError& e) {
                EXPECT_STREQ(e.what(), BLE_MISSING);
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        }
    }
    const std::string text = BLE_MISSING;
    EXPECT_NE(text.find("Bluetooth Low Energy support is missing"), std::string::npos);
}

}  // namespace
}  // namespace velkor
