// Port control on Windows: the serial handle's own write time-out, and the
// handler that sees the console window close.
#include <windows.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/port_control.h"
#include "core/port_control_platform.h"
#include "core/serial_port.h"
#include "core/win32_support.h"
#include "support/fake_port.h"
#include "support/run_program_win32.h"
#include "support/scratch_folder.h"
#include "support/serial_pair_win32.h"

namespace velkor {
namespace {

using test::FakePort;
using test::SerialPair;

COMMTIMEOUTS timeouts_of(void* handle) {
    COMMTIMEOUTS t{};
    EXPECT_TRUE(GetCommTimeouts(static_cast<HANDLE>(handle), &t));
    return t;
}

// A scripted port that stands on a real serial handle.
class OnHandle : public FakePort {
public:
    explicit OnHandle(void* h) : h_(h) {}
    void* os_handle() override { return h_; }

private:
    void* h_;
};

class BleOnHandle : public OnHandle {
public:
    using OnHandle::OnHandle;
    bool is_ble() const override { return true; }
};

TEST_F(SerialPair, SetWriteTimeoutWritesTheSystemTimeOutsAndKeepsTheValueUnrounded) {
    PortPtr a = open_serial(a_name());
    PortPtr b = open_serial(b_name());
    void* h = a->os_handle();
    ASSERT_NE(h, nullptr);
    const COMMTIMEOUTS before = timeouts_of(h);
    struct Case {
        double seconds;
        DWORD ms;
    } cases[] = {{10.0, 10000}, {3.0, 3000}, {0.0004, 1}, {2.9999, 2999}, {30.0, 30000}};
    for (const auto& c : cases) {
        set_write_timeout(*a, c.seconds);
        const COMMTIMEOUTS t = timeouts_of(h);
        EXPECT_EQ(t.WriteTotalTimeoutConstant, c.ms) << c.seconds;
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u) << c.seconds;
        // The read side is left as it was.
        EXPECT_EQ(t.ReadIntervalTimeout, before.ReadIntervalTimeout);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, before.ReadTotalTimeoutMultiplier);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, before.ReadTotalTimeoutConstant);
        EXPECT_EQ(a->write_timeout(), c.seconds);
    }
    // The port still reads with its own time-out, and the system's write
    // time-out is what ends a write that cannot go out (nobody reads b).
    double t0 = mono_now();
    EXPECT_EQ(a->read(1), "");
    EXPECT_LT(mono_now() - t0, 3.0);  // the read time-out, oversleeping allowed
    set_write_timeout(*a, 0.4);
    t0 = mono_now();
    EXPECT_THROW(a->write(Bytes(4 << 20, 'x')), PortTimeoutError);
    EXPECT_GT(mono_now() - t0, 0.2);
    EXPECT_LT(mono_now() - t0, 5.0);
}

TEST_F(SerialPair, AnyPortOnASerialHandleGetsTheSystemTimeOutsExceptALowEnergyOne) {
    PortPtr a = open_serial(a_name());
    void* h = a->os_handle();
    OnHandle scripted(h);
    set_write_timeout(scripted, 10.0);
    EXPECT_EQ(timeouts_of(h).WriteTotalTimeoutConstant, 10000u);
    EXPECT_EQ(scripted.write_timeout(), 10.0);
    EXPECT_TRUE(set_comm_write_timeout(scripted, 0.0004));
    EXPECT_EQ(timeouts_of(h).WriteTotalTimeoutConstant, 1u);
    EXPECT_EQ(scripted.write_timeout(), 0.0004);

    BleOnHandle ble(h);
    set_write_timeout(ble, 7.0);
    EXPECT_EQ(timeouts_of(h).WriteTotalTimeoutConstant, 1u);  // untouched
    EXPECT_EQ(ble.write_timeout(), 7.0);
}

TEST(SetCommWriteTimeout, WithoutASerialHandleNothingChangesAndTheCallerTakesThePlainSetting) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (void* h : {static_cast<void*>(event), static_cast<void*>(INVALID_HANDLE_VALUE), static_cast<void*>(nullptr)}) {
        OnHandle p(h);
        EXPECT_FALSE(set_comm_write_timeout(p, 3.0));
        EXPECT_EQ(p.write_timeout(), 30.0);
        set_write_timeout(p, 3.0);
        EXPECT_EQ(p.write_timeout(), 3.0);
    }
    CloseHandle(event);
}

TEST(WindowCloseEvent, OnlyClosingSigningOutAndShuttingDown) {
    for (unsigned long code = 0; code < 8; ++code)
        EXPECT_EQ(is_window_close_event(code), code == 2 || code == 5 || code == 6) << code;
}

// The handler ends the process, so it is tried in a copy of this program:
// VELKOR_TEST_CLOSE_EVENT=<code>,<marker file>,<action throws 0/1>.
const bool close_child_done = [] {
    const char* role = std::getenv("VELKOR_TEST_CLOSE_EVENT");
    if (!role) return false;
    std::string r(role);
    unsigned long code = std::stoul(r.substr(0, r.find(',')));
    std::string rest = r.substr(r.find(',') + 1);
    std::string marker = rest.substr(0, rest.rfind(','));
    bool throws = rest.back() == '1';
    install_window_close_handler([marker, throws] {
        std::ofstream(marker) << "action ran";
        if (throws) throw std::runtime_error("the action failed");
    });
    int result = window_close_handler(code);
    // Only a passed-on event comes back here.
    std::_Exit(result == 0 ? 7 : 8);
}();

TEST(WindowCloseHandler, RunsTheActionAndEndsWithZeroOnCloseAndPassesCtrlCOn) {
    test::ScratchFolder dir;
    const std::filesystem::path marker_path = dir / "closed";
    const std::string marker = narrow(marker_path.wstring());
    struct Case {
        unsigned long code;
        bool throws;
        int status;
        bool ran;
    } cases[] = {
        {2, false, 0, true}, {5, false, 0, true}, {6, true, 0, true},  // an error of the action changes nothing
        {0, false, 7, false}, {1, false, 7, false},                    // Ctrl+C, Ctrl+Break: passed on
    };
    for (const auto& c : cases) {
        DeleteFileW(marker_path.c_str());
        test::RunOptions o;
        o.args = {"--gtest_filter=NoSuchTest"};
        o.env["VELKOR_TEST_CLOSE_EVENT"] = std::to_string(c.code) + "," + marker + "," + (c.throws ? "1" : "0");
        o.timeout = 60;
        test::RunResult r = test::run_program(test::this_program(), o);
        EXPECT_EQ(r.status, c.status) << c.code << r.err;
        EXPECT_EQ(test::read_file(marker_path), c.ran ? "action ran" : "") << c.code;
    }
}

}  // namespace
}  // namespace velkor
