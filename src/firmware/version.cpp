/*
 * Turns version texts into keys that can be ordered, and checks a package's header before handing
 * out its version and clock. A key compares number by number, then ranks a release above its
 * pre-releases, then compares suffixes. Header fields sit at fixed offsets, so the length test has
 * to come before they are read.
 */
#include "firmware/version.h"

#include <algorithm>
#include <cstdint>

#include "core/constants.h"
#include "core/errors.h"
#include "core/output.h"

namespace velkor {

namespace {

// A numeric part as its digits without leading zeros ("0" for zero), so that
// two parts compare by length first and then digit by digit, whatever their size.
std::string number_of(std::string_view part) {
    // A part that is empty or not all digits counts as zero, so "1.x" orders like "1.0".
    if (!all_digits(part)) return "0";
    size_t first = part.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(part.substr(first));
}

std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    // With leading zeros gone, the longer number is the larger: "10" beats "9", which a plain text
    // comparison would reverse.
    if (a.size() != b.size()) return a.size() <=> b.size();
    int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less
                 : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// A text field of the header: NULs dropped from the end only, bytes above 127
// shown as U+FFFD.
std::string header_text(const Bytes& data, size_t offset, size_t size) {
    std::string_view field(data.data() + offset, size);
    size_t end = field.find_last_not_of('\0');
    field = end == std::string_view::npos ? std::string_view() : field.substr(0, end + 1);
    return decode_ascii(field);
}

uint32_t le32(const Bytes& data, size_t offset) {
    uint32_t v = 0;
    // Starts from the highest byte, so 00 01 00 00 gives 256; the cast keeps bytes above 127 from
    // turning negative.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data[offset + i]);
    return v;
}

}  // namespace

std::strong_ordering VersionKey::operator<=>(const VersionKey& o) const {
    size_t n = std::min(numbers.size(), o.numbers.size());
    for (size_t i = 0; i < n; ++i) {
        auto c = compare_numbers(numbers[i], o.numbers[i]);
        if (c != 0) return c;
    }
    // When the shared parts are equal, the longer list is later: "1.2" comes before "1.2.0".
    if (numbers.size() != o.numbers.size()) return numbers.size() <=> o.numbers.size();
    if (release != o.release) return release <=> o.release;
    // Byte order of UTF-8 is code-point order; char_traits compares unsigned.
    int c = suffix.compare(o.suffix);
    return c < 0 ? std::strong_ordering::less
                 : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

VersionKey version_key(const std::optional<std::string>& v) {
    std::string text = v && !v->empty() ? *v : std::string("0");
    VersionKey key;
    size_t dash = text.find('-');
    std::string_view main = std::string_view(text).substr(0, dash);
    if (dash != std::string::npos) key.suffix = text.substr(dash + 1);
    // "1.10-rc1" gives numbers 1 and 10, release 0 and suffix "rc1"; a bare trailing dash still
    // counts as a release.
    key.release = key.suffix.empty() ? 1 : 0;
    size_t start = 0;
    for (;;) {
        size_t dot = main.find('.', start);
        key.numbers.push_back(number_of(main.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return key;
}

std::pair<std::string, unsigned> read_package(const Bytes& data, const std::string& label) {
    // 128 is the total required below for a size of zero, and it covers each header field read
    // here.
    if (data.size() < 128 || std::string_view(data).substr(0, 8) != PKG_MAGIC)
        throw UserError(visible(label) + " is not a " + std::string(ADAPTER_NAME) + " firmware package (.vfw).");
    std::string product = header_text(data, 8, 16);
    if (product != PRODUCT_ID)
        throw UserError(visible(label) + " is firmware for another product (" + visible(product) + ").");
    std::string version = header_text(data, 24, 16);
    uint64_t size = le32(data, 40);
    unsigned mhz = le32(data, 44);
    // The sum is made in 64 bits, as a size near the 32-bit limit would otherwise wrap and pass.
    if (static_cast<uint64_t>(data.size()) < 64 + size + 64) throw UserError(visible(label) + " is cut short.");
    return {version, mhz};
}

}  // namespace velkor
