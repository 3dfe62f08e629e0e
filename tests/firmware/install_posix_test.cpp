// The installation against the adapter simulator on a pseudo-terminal, where
// what the adapter does after the transfer stopped can be seen.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/open_port.h"
#include "core/port_control.h"
#include "firmware/install.h"
#include "support/eventually.h"
#include "support/package_file.h"
#include "support/sim_process.h"

namespace velkor {
namespace {

// The adapter answers the end of the file only after the sender has given up
// on it (it was still writing the package to its flash), and then installs
// the package: the failure must not promise that it keeps its firmware.
TEST(InstallOnTheSimulator, AnEndAnsweredAfterTheLastTryIsNoPromiseThatTheFirmwareStays) {
    install_interrupt_handler();
    test::SimProcess sim({"--set", "ymodem_g=off", "--set", "eot_ack_delay=4"});
    PortPtr port = open_port(sim.path(), 10.0, true);
    set_write_timeout(*port, 30.0);
    InstallWaits waits;
    waits.sleep = [](double) {};
    waits.reopen = [](const std::string&, double) -> PortPtr { throw UserError("not reached"); };
    // Ten tries of 0.2 s: all of them over before the adapter answers.
    waits.transfer.eot = 0.2;
    const Package package{test::make_package("0.9.8", 3000), "pkg.vfw"};

    std::string error;
    testing::internal::CaptureStdout();
    try {
        install_firmware(port, sim.path(), package, false, waits);
    } catch (const UserError& e) {
        error = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error,
              "Update failed: the adapter did not confirm the end of the file.  The whole package had gone out: the "
              "adapter may already have it and may install it.")
        << out;
    port->close();
    // What made the old word untrue: the adapter installs the package.
    EXPECT_TRUE(test::eventually([&] { return sim.command("version") == "0.9.8"; }, 30));
}

}  // namespace
}  // namespace velkor
