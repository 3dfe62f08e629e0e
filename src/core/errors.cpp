#include "core/errors.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <typeinfo>

#include <nlohmann/json.hpp>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace velkor {

namespace {

// The program's own error kinds live in this namespace (and those under it).
constexpr std::string_view OWN_PREFIX = "velkor::";

std::string type_name(const std::exception& e) {
    const char* raw = typeid(e).name();
#if defined(__GNUG__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                std::free);
    if (status == 0 && name) return name.get();
#endif
    return raw;
}

}  // namespace

std::string error_kind_name(const std::exception& e) {
    if (dynamic_cast<const std::system_error*>(&e)) return "system error";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSON error";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
    const std::string full = type_name(e);
    if (full.starts_with(OWN_PREFIX) && full.find('<') == std::string::npos) {
        // The last part: no namespaces, no "(anonymous namespace)".
        return full.substr(full.rfind("::") + 2);
    }
    return "error";
}

}  // namespace velkor
