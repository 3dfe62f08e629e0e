/*
 * Pins down how version text becomes a sortable key and which package bytes read_package accepts.
 * The key tests go from splitting, through strict order and ties, to how suffixes compare, so a
 * change to the key's form shows up beside its effect on order. The package tests take valid bytes
 * from make_package, overwrite single fields at fixed offsets, and compare either the returned
 * version and clock or the exact refusal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "firmware/version.h"
#include "support/package_file.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

using test::make_package;

struct KeyCase {
    std::optional<std::string> text;
    // Digit strings rather than integers, since a version number may exceed 64 bits; leading zeros
    // are gone, so "007" becomes "7".
    std::vector<std::string> numbers;
    // 1 without a suffix and 0 with one, which puts "0.9.5-beta" before "0.9.5" when the numbers
    // are equal.
    int release;
    std::string suffix;
};

TEST(VersionKey, SplitsNumbersReleaseAndSuffix) {
    // The first hyphen ends the numbers, so "1.2-rc-1" keeps "rc-1" whole. A part that is not
    // purely digits counts as 0: "ver1.2" gives 0 and 2, "1..2" gives 1, 0, 2. An empty suffix, as
    // in "1.2-", still counts as a release.
    const std::vector<KeyCase> cases = {
        {"0.9.5", {"0", "9", "5"}, 1, ""},
        {"1.2.3-beta", {"1", "2", "3"}, 0, "beta"},
        {"1.2.x", {"1", "2", "0"}, 1, ""},
        {"1.2-rc-1", {"1", "2"}, 0, "rc-1"},
        {"ver1.2", {"0", "2"}, 1, ""},
        {"", {"0"}, 1, ""},
        {std::nullopt, {"0"}, 1, ""},
        {"0.0", {"0", "0"}, 1, ""},
        {"1.2-", {"1", "2"}, 1, ""},
        {"1.2 ", {"1", "0"}, 1, ""},
        {"007.010", {"7", "10"}, 1, ""},
        {"1..2", {"1", "0", "2"}, 1, ""},
        {"-beta", {"0"}, 0, "beta"},
        {"1.2-beta.3", {"1", "2"}, 0, "beta.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        VersionKey k = version_key(c.text);
        EXPECT_EQ(k.numbers, c.numbers);
        EXPECT_EQ(k.release, c.release);
        EXPECT_EQ(k.suffix, c.suffix);
    }
}

// Numbers compare by value, so 0.9.9 comes before 0.9.10, but suffixes compare as text, so
// "beta10" comes before "beta2". A shorter list of numbers sorts first before the release flag is
// considered: "1.2" precedes "1.2.0-beta". The last entries step across the 64-bit limit.
TEST(VersionKey, OrdersVersions) {
    // Each version sorts strictly before the next one.
    const std::vector<std::optional<std::string>> ascending = {
        std::nullopt, "0.0", "0.9.5-beta", "0.9.5-beta10", "0.9.5-beta2", "0.9.5-beta9",
        "0.9.5", "0.9.6-beta", "0.9.9", "0.9.10", "1.2", "1.2.0-beta", "1.2.0", "18446744073709551615",
        "18446744073709551616", "100000000000000000000000000000.1",
    };
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i].value_or("<none>") + " < " + ascending[i + 1].value_or("<none>"));
        EXPECT_LT(version_key(ascending[i]), version_key(ascending[i + 1]));
        EXPECT_GT(version_key(ascending[i + 1]), version_key(ascending[i]));
    }
}

TEST(VersionKey, Ties) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> ties = {
        {"01.2", "1.2"}, {"1.x", "1.0"}, {"1.2-", "1.2"}, {"", std::nullopt}, {"0", ""},
        {"000000000000000000000000000000001", "1"},
    };
    for (const auto& [a, b] : ties) {
        SCOPED_TRACE(a.value_or("<none>") + " == " + b.value_or("<none>"));
        EXPECT_EQ(version_key(a), version_key(b));
        // Equality and order have to agree: where two keys are equal, neither may sort before the
        // other.
        EXPECT_FALSE(version_key(a) < version_key(b));
        EXPECT_FALSE(version_key(b) < version_key(a));
    }
}

TEST(VersionKey, SuffixComparesByCodePoint) {
    // U+00E9 after "z": byte order of UTF-8 follows code points.
    EXPECT_LT(version_key("1-z"), version_key("1-\xC3\xA9"));
    // "B" is 0x42 and "a" is 0x61, so this holds only while case is not folded.
    EXPECT_LT(version_key("1-B"), version_key("1-a"));
}

// --- package files ---

std::string with_field(std::string pkg, size_t offset, const std::string& bytes) {
    // Overwrites in place, so the package keeps its length and the rest of the field keeps its old
    // bytes. The package is a copy; the caller's stays as it was.
    pkg.replace(offset, bytes.size(), bytes);
    return pkg;
}

std::string le32(uint32_t v) {
    std::string s;
    // Lowest byte first: 0xFFFFFFC0 becomes C0 FF FF FF.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string message_of(const std::string& data, const std::string& label = "pkg.vfw") {
    // For a package that is accepted the result is "<no error>", which lets one helper check both
    // outcomes.
    return test::user_error_of([&] { read_package(data, label); });
}

TEST(ReadPackage, AcceptsGoodHeaders) {
    auto [v, mhz] = read_package(make_package("0.9.7", 1000, "velkor", 120), "x.vfw");
    EXPECT_EQ(v, "0.9.7");
    EXPECT_EQ(mhz, 120u);

    // Exactly 128 bytes with no image.
    std::string empty = make_package("1.0", 0);
    ASSERT_EQ(empty.size(), 128u);
    EXPECT_EQ(read_package(empty, "e.vfw").first, "1.0");

    // Sixteen NUL bytes of version: the empty version.
    EXPECT_EQ(read_package(make_package("", 10), "e.vfw").first, "");

    // More bytes after the trailer are not examined.
    EXPECT_EQ(read_package(make_package("2", 10) + "extra", "e.vfw").first, "2");

    // A NUL inside a text field stays; bytes above 127 become U+FFFD.
    std::string odd = with_field(make_package("", 10), 24, std::string("1\0" "2\xff", 4));
    // Four bytes go in and six come out, as 0xFF turns into the three bytes of U+FFFD. The
    // literals are split so that "\0" and "2" are not read as one octal escape, and the explicit
    // length keeps the NUL.
    EXPECT_EQ(read_package(odd, "e.vfw").first, std::string("1\0" "2\xEF\xBF\xBD", 6));

    // The largest clock value.
    EXPECT_EQ(read_package(with_field(make_package("1", 0), 44, le32(0xFFFFFFFFu)), "e").second, 0xFFFFFFFFu);
}

TEST(ReadPackage, RefusesWithTheLabelInTheMessage) {
    const std::string not_pkg = "pkg.vfw is not a Velkor Adapter firmware package (.vfw).";
    std::string good = make_package("0.9.7", 1000);
    struct Case {
        std::string what;
        std::string data;
        std::string message;
    };
    // The last size is 2^32 - 64. With the 128 bytes around the image added in 32 bits it would
    // wrap to 64, less than the 1128 bytes present, and the package would pass; the sum needs a
    // wider type.
    const std::vector<Case> cases = {
        {"empty", "", not_pkg},
        {"127 bytes with the magic", make_package("1", 0).substr(0, 127), not_pkg},
        {"wrong magic", with_field(good, 0, "PDFWPKG2"), not_pkg},
        {"lower-case magic", with_field(good, 0, "pdfwpkg1"), not_pkg},
        {"another product", make_package("1", 10, "brindle"), "pkg.vfw is firmware for another product (brindle)."},
        {"trailing blank", with_field(good, 8, "velkor "), "pkg.vfw is firmware for another product (velkor )."},
        {"upper case", with_field(good, 8, "VELKOR"), "pkg.vfw is firmware for another product (VELKOR)."},
        {"bytes above 127", with_field(good, 8, "velk\xf6r"),
         "pkg.vfw is firmware for another product (velk\xEF\xBF\xBDr)."},
        {"NUL inside the product", with_field(good, 8, std::string("velkor\0x", 8)),
         "pkg.vfw is firmware for another product (velkor\\x00x)."},
        {"empty product", with_field(good, 8, std::string(16, '\0')),
         "pkg.vfw is firmware for another product ()."},
        {"one byte short", good.substr(0, good.size() - 1), "pkg.vfw is cut short."},
        {"size near 2^32", with_field(good, 40, le32(0xFFFFFFFFu)), "pkg.vfw is cut short."},
        {"size that wraps 32 bits when added", with_field(good, 40, le32(0xFFFFFFC0u)), "pkg.vfw is cut short."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message_of(c.data), c.message);
    }
}

TEST(ReadPackage, DeclaredImageOf1000Bytes) {
    std::string pkg = make_package("1", 1000);  // 1128 bytes
    ASSERT_EQ(pkg.size(), 1128u);
    // One byte below the declared total is refused, while the exact total and one byte above it
    // both pass.
    EXPECT_EQ(message_of(pkg.substr(0, 1127), "a.vfw"), "a.vfw is cut short.");
    EXPECT_EQ(message_of(pkg, "a.vfw"), "<no error>");
    EXPECT_EQ(message_of(pkg + "z", "a.vfw"), "<no error>");
}

}  // namespace
}  // namespace velkor
