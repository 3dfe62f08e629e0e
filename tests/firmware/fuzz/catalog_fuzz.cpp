// libFuzzer target for the catalog after its authentication: the input is
// the catalog's text, which is encrypted and signed with a test key, then
// decrypted, parsed and read as the firmware dialogue and the `update`
// command read it. Not part of the test build; see README.md.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "firmware/catalog.h"
#include "firmware/choose.h"
#include "firmware/version.h"

namespace {

const std::string KEY(32, '\x5a');
const std::string NONCE("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The dialogue's lines are not the fuzzer's business.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string file = velkor::make_catalog_file(text, KEY, NONCE);
    velkor::Catalog catalog;
    try {
        catalog = velkor::open_catalog_file(file, KEY);
    } catch (const velkor::CatalogTextError&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    for (std::optional<long long> mhz : {std::optional<long long>(), std::optional<long long>(120),
                                         std::optional<long long>(133)}) {
        const auto listed = velkor::listed_entries(catalog, velkor::firmware_clock(mhz));
        const auto newest = velkor::newest_release(listed);
        if (newest && (!newest->is_object() || !(*newest)["version"].is_string())) __builtin_trap();
        for (const std::string& version : {std::string("0.9.5"), std::string("")}) {
            std::vector<std::string> answers = {"all", "1"};
            const velkor::UserDialog dialog{
                [&answers](const std::string&) {
                    if (answers.empty()) throw velkor::EndOfInput();
                    std::string a = answers.front();
                    answers.erase(answers.begin());
                    // Never a download: the row number becomes one past the end.
                    return a == "1" ? std::string("999999") : a;
                },
                [](const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                   const std::optional<std::string>&, bool) { return std::optional<std::string>(); }};
            velkor::Settings cfg = velkor::Settings::object();
            auto result = velkor::choose_firmware(
                dialog, cfg, version.empty() ? std::nullopt : std::optional<std::string>(version), mhz,
                [&catalog] { return velkor::CatalogResult{catalog, "https://127.0.0.1:1/"}; });
            if (result) __builtin_trap();
        }
    }
    return 0;
}
