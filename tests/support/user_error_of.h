// What a call tells the user when it fails.
#pragma once

#include <string>

#include "core/errors.h"

namespace velkor::test {

// The text of the UserError that `f` throws, or "<no error>" when it throws none.
template <class F>
std::string user_error_of(F&& f) {
    try {
        f();
    } catch (const UserError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace velkor::test
