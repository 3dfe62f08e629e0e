// Catalogs that authenticate but hold what they should not: texts that are
// not UTF-8 or JSON, entries of the wrong types. Cases from fuzzing the path
// after authentication (decrypt, parse, choose) are kept here with their
// results worked out by reading the catalog by hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "firmware/catalog.h"
#include "firmware/choose.h"
#include "support/catalog_files.h"

namespace velkor {
namespace {

struct Case {
    std::string text;     // the catalog's decrypted text
    std::string outcome;  // "text", "json", or the listed versions for 192 MHz joined by ","
    std::string newest;   // the newest release for 192 MHz ("" for none)
};

const std::vector<Case> CASES = {
    {"\xff", "text", ""},
    {"\xEF\xBB\xBF{}", "text", ""},
    {"", "json", ""},
    {"{", "json", ""},
    {"{\"versions\": [}", "json", ""},
    {"nul", "json", ""},
    {"{}", "", ""},
    {"[]", "", ""},
    {"null", "", ""},
    {"\"versions\"", "", ""},
    {"{\"versions\": null}", "", ""},
    {"{\"versions\": {\"version\": \"1\", \"mhz\": 192}}", "", ""},
    {"{\"versions\": [null, 1, \"x\", [], {}]}", "", ""},
    // A string mhz, a number version, a missing version: never listed.
    {"{\"versions\": [{\"version\": \"1.0\", \"mhz\": \"192\", \"channel\": \"release\"}]}", "", ""},
    {"{\"versions\": [{\"version\": 1.0, \"mhz\": 192, \"channel\": \"release\"}]}", "", ""},
    {"{\"versions\": [{\"mhz\": 192, \"channel\": \"release\"}]}", "", ""},
    // A missing file is listed and offered; its download fails with a message.
    {"{\"versions\": [{\"version\": \"1.0\", \"mhz\": 192, \"channel\": \"release\"}]}", "1.0", "1.0"},
    // mhz as a float equal to the clock counts; a channel that is no text is no release.
    {"{\"versions\": [{\"version\": \"2\", \"mhz\": 192.0, \"channel\": 1}, {\"version\": \"1\", \"mhz\": 192, "
     "\"channel\": \"release\"}]}",
     "2,1", "1"},
    {"{\"versions\": [{\"version\": \"\", \"mhz\": 192, \"channel\": \"release\"}]}", "", ""},
    {"{\"versions\": [{\"version\": \"9\", \"mhz\": 120, \"channel\": \"release\"}, {\"version\": \"\\u0000\", "
     "\"mhz\": 192, \"channel\": \"RELEASE\"}]}",
     std::string("\0", 1), ""},
    // Found by the fuzzer: repeated keys, of which the last counts.
    {"{\"versions\":[{\"version\":\"0.0-beta\",\"m\":\"0.9.8\",\"mhz\":192,\"channeon\":\"0.9.8\",\"mhz\":192,"
     "\"channel\":\"release\",\"f`le\":\"a\"}]}",
     "0.0-beta", "0.0-beta"},
    {"{\"versions\":[{\"version\":\"1\",\"version\":\"2\",\"mhz\":192,\"channel\":\"release\",\"mhz\":120}, "
     "{\"version\":\"3\",\"mhz\":192,\"channel\":\"beta\",\"channel\":\"release\"}]}",
     "3", "3"},
    // Found by the fuzzer: deep nesting and huge numbers parse or fail cleanly.
    {std::string(600, '[') + std::string(600, ']'), "", ""},
    {"{\"versions\": [{\"version\": \"1\", \"mhz\": 1e999, \"channel\": \"release\"}]}", "json", ""},
    {"{\"versions\": [{\"version\": \"1\", \"mhz\": 18446744073709551808, \"channel\": \"release\"}]}", "", ""},
    {"{\"versions\": [{\"version\": \"99999999999999999999999.1\", \"mhz\": 192, \"channel\": \"release\"}, "
     "{\"version\": \"99999999999999999999999\", \"mhz\": 192, \"channel\": \"release\"}]}",
     "99999999999999999999999.1,99999999999999999999999", "99999999999999999999999.1"},
};

TEST(CatalogInput, AuthenticatedButOdd) {
    const std::string key = test::test_key();
    for (const auto& c : CASES) {
        std::string outcome;
        Catalog catalog;
        try {
            catalog = open_catalog_file(test::catalog_file(c.text), key);
        } catch (const CatalogTextError&) {
            outcome = "text";
        } catch (const nlohmann::json::exception&) {
            outcome = "json";
        }
        if (outcome.empty()) {
            for (const auto& e : listed_entries(catalog, 192)) {
                if (!outcome.empty()) outcome += ",";
                outcome += e["version"].get<std::string>();
            }
            const auto newest = newest_release(listed_entries(catalog, 192));
            EXPECT_EQ(newest ? (*newest)["version"].get<std::string>() : "", c.newest) << c.text;
        }
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
}

}  // namespace
}  // namespace velkor
