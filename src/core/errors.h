// The program's error kinds.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace velkor {

// The general error kind: whatever reaches the exit path as one of these is an
// unexpected error and is reported with its kind and text.
class AppError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something to tell the user in plain words: shown unchanged, no kind, no trace.
class UserError : public AppError {
public:
    using AppError::AppError;
};

// A connection that is lost or cannot be opened; the text is the reason.
class PortError : public AppError {
public:
    using AppError::AppError;
};

// A write (or, on a Low Energy port, a flush) that did not finish in time.
class PortTimeoutError : public PortError {
public:
    using PortError::PortError;
};

// A firmware transfer that failed; the text is a lower-case phrase.
class TransferError : public AppError {
public:
    using AppError::AppError;
};

// Standard input ended while a line was read.
class EndOfInput : public AppError {
public:
    EndOfInput() : AppError("end of input") {}
};

// Ctrl+C. Deliberately not an AppError: only the places that expect it catch it.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Ends the run with a status: a number, none (0) or a text (printed, status 1).
class ExitRequest {
public:
    ExitRequest() = default;
    explicit ExitRequest(int status) : value_(status) {}
    explicit ExitRequest(std::string text) : value_(std::move(text)) {}
    const std::variant<std::monostate, int, std::string>& value() const { return value_; }

private:
    std::variant<std::monostate, int, std::string> value_;
};

// The name of an error's kind as the user sees it, in reasons and traces: the
// program's own kinds by their names ("PortError", "TransferError"), the
// operating system's errors "system error", the JSON reader's "JSON error",
// running out of memory "out of memory" and anything else "error". Never a
// C++ or library type name.
std::string error_kind_name(const std::exception& e);

}  // namespace velkor
