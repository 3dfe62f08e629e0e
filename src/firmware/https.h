// The program's one kind of web request: an HTTPS GET of a whole body.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/errors.h"

namespace velkor {

// A request that failed: no connection, a failed TLS check, a time-out, an
// error status or a broken transfer. what() is the whole text; reason() is
// the server's reason phrase for an error status, else empty.
class FetchError : public AppError {
public:
    FetchError(const std::string& text, std::string reason = "") : AppError(text), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// "Velkor-Console/" and the program's version.
std::string user_agent();

// The CA bundle that ships with the program: "cacert.pem" in the folder of the
// executable (its real path). Tests point the program at another folder.
std::filesystem::path ca_bundle_path();
void set_ca_bundle_folder(const std::optional<std::filesystem::path>& folder);

// GET `url` and return the body. The server is verified against the program's
// CA bundle when it has one (a bundle that cannot be read fails the request),
// else against the system's trust store. `timeout` bounds connecting and every
// wait for data, not the whole transfer. Redirects are followed; a final
// status outside 200-299 fails. On the main thread Ctrl+C ends the request
// with Interrupted. Throws FetchError for every other failure.
Bytes fetch(const std::string& url, double timeout = 30);

}  // namespace velkor
