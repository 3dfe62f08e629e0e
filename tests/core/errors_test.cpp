/*
 * Checks the short name error_kind_name gives an error by really raising each one. A table pairs a
 * raising function with the name expected; kind_of runs it, catches the error and asks for the
 * name. The program's own errors keep their bare class name, while system, JSON, memory and other
 * library errors get plain words.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace velkor {
namespace {

// Lives in an unnamed namespace, so its qualified type name has an extra part that the expected
// "LocalKind" must not show.
class LocalKind : public std::runtime_error {
public:
    LocalKind() : std::runtime_error("x") {}
};

// The kind as reasons and traces show it, whichever error it is.
std::string kind_of(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const std::exception& e) {
        // Caught by reference, the error keeps its real type, which a copy into std::exception
        // would lose.
        return error_kind_name(e);
    }
    return "(nothing raised)";
}

TEST(ErrorKindName, IsShortAndNamesNoTypeOfCppOrALibrary) {
    struct Case {
        const char* what;
        // A function, so that the error is raised inside kind_of's try and not while the table is
        // built.
        std::function<void()> raise;
        std::string kind;
    } cases[] = {
        {"the port error", [] { throw PortError("gone"); }, "PortError"},
        {"its write time-out", [] { throw PortTimeoutError("Write timeout"); }, "PortTimeoutError"},
        {"a transfer error", [] { throw TransferError("x"); }, "TransferError"},
        {"a user error", [] { throw UserError("x"); }, "UserError"},
        {"the end of input", [] { throw EndOfInput(); }, "EndOfInput"},
        {"the interrupt", [] { throw Interrupted(); }, "Interrupted"},
        {"one of the program's own in a local namespace", [] { throw LocalKind(); }, "LocalKind"},
        {"an operating-system error", [] { throw std::system_error(EIO, std::generic_category(), "read"); },
         "system error"},
        {"a file-system error",
         [] { [[maybe_unused]] auto n = std::filesystem::file_size("/nonexistent/velkor/no-such-file"); },
         "system error"},
        {"a JSON text that does not parse",
         [] { [[maybe_unused]] auto j = nlohmann::json::parse("{\"versions\": ["); }, "JSON error"},
        {"a JSON value of another type",
         [] { [[maybe_unused]] auto s = nlohmann::json(1).get<std::string>(); }, "JSON error"},
        {"no memory", [] { throw std::bad_alloc(); }, "out of memory"},
        {"a standard library error", [] { throw std::out_of_range("x"); }, "error"},
        {"a number that does not read", [] { [[maybe_unused]] int n = std::stoi("x"); }, "error"},
    };
    // A row that raises nothing fails too, as "(nothing raised)" equals no expected kind.
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.raise), c.kind) << c.what;
}

}  // namespace
}  // namespace velkor
