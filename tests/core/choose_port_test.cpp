/*
 * Checks how a connection is picked, first with ask_port, which puts the numbered question, then
 * with choose_port, which decides whether a question is needed at all. The keyboard is a User with
 * scripted answers and the screen is a Lines list, or captured standard output where no printer is
 * passed. Tests compare the chosen name together with the prompts and printed lines, so a needless
 * question or a stray line fails as surely as a wrong choice. No real port or terminal is touched.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections.h"
#include "core/constants.h"
#include "core/errors.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

// The user at the keyboard: answers in turn; none means the input ended.
struct User {
    // The default empty list describes a user who must not be asked anything.
    User(std::vector<std::optional<std::string>> a = {}) : answers(std::move(a)) {}
    std::vector<std::optional<std::string>> answers;
    std::vector<std::string> prompts;
    // The returned function keeps a pointer to this User, which must outlive it. The prompt is
    // stored before the answer is looked up, so the second question makes prompts.size() 2 and
    // reads answers[1].
    LineReader reader() {
        return [this](const std::string& prompt) -> std::string {
            prompts.push_back(prompt);
            // Running out of answers is a test failure, unlike a scripted nullopt. Both then throw
            // EndOfInput, which also stops ask_port from asking forever.
            if (prompts.size() > answers.size()) ADD_FAILURE() << "asked once too often: " << prompt;
            if (prompts.size() > answers.size() || !answers[prompts.size() - 1]) throw EndOfInput();
            return *answers[prompts.size() - 1];
        };
    }
};

// Collects each printed line as one element; like User, it must outlive the function it hands out.
struct Lines {
    std::vector<std::string> lines;
    LinePrinter printer() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

// One connection with score 2 and two with score 0. The second name is longer than the name column
// and the third has no text, to exercise the layout.
const std::vector<ConnectionChoice> THREE = {
    {2, "/dev/ttyACM0", "USB cable"},
    {0, "/dev/ttyUSB-a-rather-long-name", "FT232R"},
    {0, "COM3", ""},
};

TEST(AskPort, ListsTheConnectionsAndMarksTheLikelyAndTheCurrentOne) {
    User user{{"1"}};
    Lines out;
    EXPECT_EQ(ask_port(THREE, user.reader(), std::nullopt, out.printer()), "/dev/ttyACM0");
    // Names are padded to 16 characters and followed by a space: "/dev/ttyACM0" has 12, so five
    // spaces come before its text. A longer name is not cut and keeps just the one space. COM3
    // keeps its padding even with no text behind it.
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "Which connection is the adapter on?",
                             "  1  /dev/ttyACM0     USB cable  <- likely",
                             "  2  /dev/ttyUSB-a-rather-long-name FT232R",
                             "  3  COM3             ",
                         }));
    EXPECT_EQ(user.prompts, std::vector<std::string>{"Number (1-3): "});

    User again{{"3"}};
    Lines out2;
    EXPECT_EQ(ask_port(THREE, again.reader(), std::string("/dev/ttyACM0"), out2.printer()), "COM3");
    // The current connection has score 2 as well, but "now" takes the place of "likely".
    EXPECT_EQ(out2.lines[1], "  1  /dev/ttyACM0     USB cable  <- now");
    EXPECT_EQ(out2.lines[3], "  3  COM3             ");
    EXPECT_EQ(again.prompts, std::vector<std::string>{"Number (1-3, Enter keeps the current one): "});
}

TEST(AskPort, AsksAgainSilentlyUntilANumberInRange) {
    // Signs, fractions, inner spaces and non-ASCII digits are refused. 18446744073709551617 is
    // 2^64 + 1 and would wrap round to a valid 1 in 64-bit arithmetic; the long zeros before 4
    // check that length does not hide a number out of range.
    const std::vector<std::string> refused = {
        "0", "-1", "+1", "1.0", "2 3", "two", "4", "", "\xEF\xBC\x92" /* a wide digit 2 */,
        "99999999999999999999999999999999999999999", "18446744073709551617", "00000000000000000000000000000004"};
    // Blanks around the number and leading zeros are fine, however many digits there are: all four
    // forms mean 2.
    for (const std::string& accepted : {std::string(" 2 "), std::string("2"), std::string("02"),
                                        std::string("\t0000000000000000000000000000000000000002\r")}) {
        User user;
        for (const auto& r : refused) user.answers.push_back(r);
        user.answers.push_back(accepted);
        Lines out;
        EXPECT_EQ(ask_port(THREE, user.reader(), std::nullopt, out.printer()), "/dev/ttyUSB-a-rather-long-name");
        EXPECT_EQ(user.prompts.size(), refused.size() + 1);
        for (const auto& p : user.prompts) EXPECT_EQ(p, "Number (1-3): ");
        // The heading and three connections, printed once, although the question was put 13 times.
        EXPECT_EQ(out.lines.size(), 4u) << "nothing is printed between the questions";
    }
}

TEST(AskPort, EnterKeepsTheCurrentConnectionOnly) {
    User with{{"  "}};
    Lines out;
    // Blanks alone count as Enter. The answer nullopt means "no change", and COM9 can be kept
    // although it is not in the list.
    EXPECT_EQ(ask_port(THREE, with.reader(), std::string("COM9"), out.printer()), std::nullopt);

    // An empty current name is no current connection: Enter is asked again.
    User empty_current{{"", "3"}};
    EXPECT_EQ(ask_port(THREE, empty_current.reader(), std::string(""), out.printer()), "COM3");
    EXPECT_EQ(empty_current.prompts[0], "Number (1-3): ");
}

TEST(AskPort, EndOfInputIsNoChoiceAndCtrlCPasses) {
    User user{{"x", std::nullopt}};
    Lines out;
    // "x" is refused and asked again; the end of input at the second question then becomes a
    // UserError with this text.
    EXPECT_EQ(test::user_error_of([&] { ask_port(THREE, user.reader(), std::nullopt, out.printer()); }),
              "No connection chosen");
    auto interrupted = [](const std::string&) -> std::string { throw Interrupted(); };
    // Interrupted must reach the caller as it is, not turned into "No connection chosen".
    EXPECT_THROW(ask_port(THREE, interrupted, std::nullopt, out.printer()), Interrupted);
}

TEST(AskPort, AnEmptyListIsNoQuestion) {
    User user;
    Lines out;
    // The empty list is refused before anything is printed or read, even with a current connection
    // that Enter could have kept.
    EXPECT_THROW(ask_port({}, user.reader(), std::string("COM3"), out.printer()), UserError);
    EXPECT_TRUE(user.prompts.empty());
    EXPECT_TRUE(out.lines.empty());
}

TEST(AskPort, PrintsPlainLinesByDefault) {
    User user{{"1"}};
    testing::internal::CaptureStdout();
    auto got = ask_port({{0, "COM3", "x"}}, user.reader());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, "COM3");
    EXPECT_EQ(printed, "Which connection is the adapter on?\n  1  COM3             x\n");
}

// Takes any JSON value, so that a port setting of the wrong type can be tried too.
Settings remembering(const nlohmann::ordered_json& value) {
    Settings cfg = Settings::object();
    cfg["port"] = value;
    return cfg;
}

// The order under test: a remembered name that can be used, then the only connection with score 2,
// then the question. always_ask goes straight to the question.
TEST(ChoosePort, RemembersSureAndAsksInThatOrder) {
    const ConnectionChoice usb{2, "/dev/ttyACM0", "USB cable"};
    const ConnectionChoice bt{2, "COM7", "Bluetooth to Velkor Adapter (00:11:22:33:44:55)"};
    const ConnectionChoice other{0, "COM5", "Standard port"};
    const ConnectionChoice ble{2, "ble", "Bluetooth Low Energy (finds the adapter itself)"};
    // Has score 0 but is in the list, so a remembered "ble" is found by name even without Low
    // Energy support.
    const ConnectionChoice mac_ble{0, "ble", "Bluetooth Low Energy (no support)"};
    // For example, "ble:AA:BB" without support is dropped. With usb as the only score 2 the result
    // is /dev/ttyACM0; with usb and bt both at 2 there is no single sure one, so the user is
    // asked.
    struct Case {
        const char* what;
        Settings cfg;
        std::vector<ConnectionChoice> ports;
        bool ble_available;
        bool always_ask;
        std::string want;  // "?" : the question decides (answer 1)
    } cases[] = {
        {"remembered ble:id with support wins over USB", remembering("ble:AA:BB"), {usb, other, ble}, true, false,
         "ble:AA:BB"},
        {"remembered BLE in capitals with support", remembering("BLE"), {usb, ble}, true, false, "BLE"},
        {"remembered ble:id without support: the sure one", remembering("ble:AA:BB"), {usb, other}, false, false,
         "/dev/ttyACM0"},
        {"remembered ble:id without support, two sure: ask", remembering("ble:AA:BB"), {usb, bt, other}, false,
         false, "?"},
        {"remembered ble on macOS without support", remembering("ble"), {other, mac_ble}, false, false, "ble"},
        {"remembered and present, though not sure", remembering("COM5"), {usb, other}, false, false, "COM5"},
        {"remembered name compared in exact case", remembering("com5"), {usb, other}, false, false, "/dev/ttyACM0"},
        {"remembered but gone: the one sure", remembering("COM9"), {usb, other}, false, false, "/dev/ttyACM0"},
        {"remembered but gone, none sure: ask", remembering("COM9"), {other}, false, false, "?"},
        {"nothing remembered, two sure: ask", Settings::object(), {usb, ble}, true, false, "?"},
        {"empty remembered name is nothing", remembering(""), {usb, other}, false, false, "/dev/ttyACM0"},
        {"a number remembered is nothing", remembering(5), {usb, other}, false, false, "/dev/ttyACM0"},
        {"settings that are no object", Settings::array({"COM5"}), {usb, other}, false, false, "/dev/ttyACM0"},
        {"always ask, one connection", remembering("COM5"), {other}, false, true, "?"},
        {"always ask, remembered and sure", remembering("/dev/ttyACM0"), {usb}, true, true, "?"},
    };
    for (auto& c : cases) {
        // One answer only: a second question would be reported by the reader.
        User user{{"1"}};
        // choose_port is given no printer here, so its question goes to standard output.
        testing::internal::CaptureStdout();
        std::string got = choose_port(c.cfg, c.always_ask, c.ports, user.reader(), c.ble_available);
        std::string printed = testing::internal::GetCapturedStdout();
        if (c.want == "?") {
            EXPECT_EQ(user.prompts.size(), 1u) << c.what;
            // Answer 1 gives the first entry of c.ports, which also shows that the list is offered
            // in the order it was passed.
            EXPECT_EQ(got, c.ports[0].name) << c.what;
            EXPECT_EQ(printed.rfind("Which connection is the adapter on?\n", 0), 0u) << c.what;
            // The start-up question marks nothing as in use.
            EXPECT_EQ(printed.find("<- now"), std::string::npos) << c.what;
        } else {
            EXPECT_TRUE(user.prompts.empty()) << c.what;
            EXPECT_EQ(got, c.want) << c.what;
            EXPECT_EQ(printed, "") << c.what;
        }
    }
}

TEST(ChoosePort, TwoSureConnectionsAreBothMarkedLikely) {
    User user{{"2"}};
    testing::internal::CaptureStdout();
    std::string got = choose_port(Settings::object(), false,
                                  {{2, "/dev/ttyACM0", "USB cable"}, {2, "ble", "Bluetooth Low Energy (x)"}},
                                  user.reader(), true);
    std::string printed = testing::internal::GetCapturedStdout();
    // Neither of two equal scores wins by its place in the list; the typed 2 picks the second.
    EXPECT_EQ(got, "ble");
    EXPECT_EQ(printed,
              "Which connection is the adapter on?\n"
              "  1  /dev/ttyACM0     USB cable  <- likely\n"
              "  2  ble              Bluetooth Low Energy (x)  <- likely\n");
}

TEST(ChoosePort, NothingOfferedIsTheNoPortsErrorWithoutAQuestion) {
    // A remembered name does not help when the list is empty, nor does always_ask lead to a
    // question with no choices.
    for (bool always : {false, true}) {
        for (const Settings& cfg : {Settings::object(), remembering("ble:AA"), remembering("COM5")}) {
            User user;
            EXPECT_EQ(test::user_error_of([&] { choose_port(cfg, always, {}, user.reader(), false); }), NO_PORTS);
            EXPECT_TRUE(user.prompts.empty());
        }
    }
}

TEST(ChoosePort, EndOfInputAtTheQuestion) {
    User user{{std::nullopt}};
    testing::internal::CaptureStdout();
    EXPECT_THROW(choose_port(Settings::object(), true, {{0, "COM5", ""}}, user.reader(), false), UserError);
    // The capture must be ended even though its text is not needed: gtest allows only one at a
    // time, and the next CaptureStdout would abort.
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velkor
