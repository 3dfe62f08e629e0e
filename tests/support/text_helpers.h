// Looking into the text a program wrote.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::test {

// Each piece shows in `text`, after the one before it.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
    size_t at = 0;
    for (const auto& p : pieces) {
        size_t found = text.find(p, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << testing::PrintToString(p)
                                            << "\nin:\n" << text;
        if (found != std::string::npos) at = found + p.size();
    }
}

// The text without its first line ("" when it has only one).
inline std::string after_first_line(const std::string& text) {
    size_t lf = text.find('\n');
    return lf == std::string::npos ? "" : text.substr(lf + 1);
}

}  // namespace velkor::test
