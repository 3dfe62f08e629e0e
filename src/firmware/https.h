// The program's one kind of web request: an HTTPS GET of a whole body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// A body longer than the request allowed: refused as soon as that shows
// (from the announced length, else while reading), never read whole.
class FetchTooLarge : public FetchError {
public:
    explicit FetchTooLarge(uint64_t limit);
    uint64_t limit() const { return limit_; }

private:
    uint64_t limit_;
};

// What bounds a request besides its address.
struct FetchOptions {
    // Connecting, and every wait for data: less than a byte a second for this
    // long ends the request.
    double timeout = 30;
    // The whole request, from the start to the body's last byte: a server
    // that keeps sending slowly cannot hold it longer. None: no bound.
    std::optional<double> total;
    // The longest body taken (FetchTooLarge past it). None: no bound.
    std::optional<uint64_t> max_bytes;
};

// "Velkor-Console/" and the program's version.
std::string user_agent();

// The CA bundle that ships with the program: "cacert.pem" in the folder of the
// executable (its real path). Tests point the program at another folder.
std::filesystem::path ca_bundle_path();
void set_ca_bundle_folder(const std::optional<std::filesystem::path>& folder);

// GET `url` and return the body. The server is verified against the program's
// CA bundle when it has one (a bundle that cannot be read fails the request),
// else against the system's trust store. Redirects are followed, but an
// https:// address never continues over plain http://. A final status
// outside 200-299 fails. On the main thread Ctrl+C ends the request with
// Interrupted. Throws FetchError for every other failure (FetchTooLarge for
// a body past `max_bytes`).
Bytes fetch(const std::string& url, const FetchOptions& options);
// The same with only the wait bound (`timeout` seconds).
Bytes fetch(const std::string& url, double timeout = 30);

// The reason given when a redirect would leave https:// for plain http://.
std::string insecure_redirect_text();

// True when `url` is an https:// address (the scheme in any case).
bool is_https(std::string_view url);
// True when a redirect's target names a scheme other than https:// (a target
// without one stays on the same server and scheme).
bool leaves_https(std::string_view location);

}  // namespace velkor
