// Standard output that cannot take what is written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <system_error>

#include "core/output.h"

namespace velkor {
namespace {

TEST(Output, AFailingStandardOutputIsTheCallersErrorAndLeavesItUsable) {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    testing::internal::CaptureStdout();
    // Standard output is already the capture's file here, so restoring this copy leads back to the
    // capture and not to the terminal.
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    dup2(full, STDOUT_FILENO);
    int failures = 0;
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type.
    for (auto write : {+[] { say("lost"); }, +[] { print_line("lost"); }, +[] { progress_bar(1, 2, 0.0); },
                       +[] { write_stdout("lost"); }}) {
        try {
            write();
        } catch (const std::system_error& e) {
            ++failures;
            EXPECT_EQ(e.code().value(), ENOSPC);
        }
    }
    // Restored before the checks, so that "kept" reaches the capture and would show any leftover
    // "lost" before it.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(full);
    EXPECT_EQ(failures, 4);
    // Nothing of the failed writes comes out later.
    say("kept");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept\r\n");
}

}  // namespace
}  // namespace velkor
