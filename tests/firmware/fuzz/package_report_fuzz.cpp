// libFuzzer target for the package header check and the version report.
// Not part of the test build; see tests/firmware/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/errors.h"
#include "firmware/report.h"
#include "firmware/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto [version, mhz] = velkor::read_package(bytes, "f.vfw");
        (void)mhz;
        if (bytes.size() < 128) __builtin_trap();
        velkor::version_key(version);
    } catch (const velkor::UserError& e) {
        if (std::string(e.what()).rfind("f.vfw ", 0) != 0) __builtin_trap();
    }
    const std::string text = velkor::decode_utf8(bytes);
    try {
        auto m = velkor::read_report(text);
        if (m && (m->version.empty() || m->clock.empty())) __builtin_trap();
    } catch (const velkor::UserError&) {
    }
    velkor::version_key(text);
    return 0;
}
