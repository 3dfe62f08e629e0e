// Port names that must not open, for the tests of each kind of port.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/serial_port.h"

namespace velkor::test {

struct BadPortName {
    std::string name;
    std::vector<std::string> expected;  // parts of the error's text
};

// Each name fails to open with a PortError whose text holds every expected
// part, in less than `seconds`.
inline void expect_open_errors(const std::vector<BadPortName>& cases, double seconds) {
    for (const auto& c : cases) {
        const double t0 = mono_now();
        try {
            open_serial(c.name);
            ADD_FAILURE() << c.name << " opened";
        } catch (const PortError& e) {
            for (const auto& part : c.expected)
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_LT(mono_now() - t0, seconds) << c.name;
    }
}

}  // namespace velkor::test
