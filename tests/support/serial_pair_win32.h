// A fixture for tests on the two serial ports wired back to back that
// support/com_pair.h names. Tests of several programs run at the same time,
// so each test holds the pair alone (a lock shared between processes) and
// finds the line quiet when it starts.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/port.h"
#include "support/eventually.h"

namespace velkor::test {

class SerialPair : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& a_name() const { return a_; }
    const std::string& b_name() const { return b_; }

    // Reads from `port` until `count` bytes came or `seconds` passed.
    static Bytes collect(Port& port, size_t count, double seconds = 5.0);

private:
    // Reads and drops whatever is still under way on the line.
    void settle();

    std::string a_, b_;
    void* lock_ = nullptr;
};

}  // namespace velkor::test
