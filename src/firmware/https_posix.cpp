// HTTPS on libcurl.
#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/platform.h"
#include "firmware/https.h"

namespace velkor {

namespace {

bool success(long status) { return status >= 200 && status <= 299; }

// A short count tells curl to end the transfer with a write error.
constexpr size_t STOP = 0;

struct Transfer {
    Bytes body;
    long status = 0;     // of the response being read: the final one at the end
    std::string reason;  // of the last status line: the final response's
    std::string location;  // where the last redirect pointed
    std::optional<uint64_t> max_bytes;
    bool refused = false;        // the status failed the request before its body was read
    std::exception_ptr stopped;  // what a callback ended the transfer for
};

// Nothing may be thrown through curl's C code: a callback keeps the reason,
// returns a short count, and fetch() throws it once curl has returned.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n == 0) return 0;
    if (!success(t->status)) {
        // An error status fails the request whatever its body says.
        t->refused = true;
        return STOP;
    }
    if (t->max_bytes && n > *t->max_bytes - t->body.size()) {
        t->stopped = std::make_exception_ptr(FetchTooLarge(*t->max_bytes));
        return STOP;
    }
    try {
        t->body.append(data, n);
    } catch (...) {
        t->stopped = std::current_exception();
        return STOP;
    }
    return n;
}

bool header_named(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

std::string_view header_value(std::string_view line, std::string_view name) {
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

// curl hands over the status code but not the reason phrase: it is read from
// the status line. Every response of a redirect chain starts with one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            // "HTTP/1.1 404 Not Found": the code, then the reason.
            const size_t sp = line.find(' ');
            const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
            const size_t sp2 = rest.find(' ');
            t->status = 0;
            for (char c : rest.substr(0, sp2)) {
                if (c < '0' || c > '9' || t->status >= 1000) {
                    t->status = 0;  // no code: taken as a failure
                    break;
                }
                t->status = t->status * 10 + (c - '0');
            }
            t->reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
        } else if (header_named(line, "location")) {
            t->location = std::string(header_value(line, "location"));
        } else if (header_named(line, "content-length") && success(t->status) && t->max_bytes) {
            // The announced length alone is enough to refuse the body.
            const std::string_view value = header_value(line, "content-length");
            uint64_t length = 0;
            bool over = false;
            for (char c : value) {
                if (c < '0' || c > '9') return n;  // not a length: the body is counted as it comes
                over = over || length > (UINT64_MAX - 9) / 10;
                if (!over) length = length * 10 + static_cast<uint64_t>(c - '0');
            }
            if (!value.empty() && (over || length > *t->max_bytes)) {
                t->stopped = std::make_exception_ptr(FetchTooLarge(*t->max_bytes));
                return STOP;
            }
        }
    } catch (...) {
        t->stopped = std::current_exception();
        return STOP;
    }
    return n;
}

void global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw FetchError(curl_easy_strerror(rc));
}

struct EasyDelete {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct MultiDelete {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer. On the main thread the wait also watches the interrupt,
// so Ctrl+C ends it at once rather than at curl's next look.
CURLcode perform(CURL* c) {
    const bool main = on_main_thread();
    std::unique_ptr<CURLM, MultiDelete> multi(curl_multi_init());
    if (!multi) throw FetchError("can't start a web request");
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, c) != CURLM_OK) throw FetchError("can't start a web request");
    struct Remove {
        CURLM* m;
        CURL* c;
        ~Remove() { curl_multi_remove_handle(m, c); }
    } remove{m, c};
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) throw FetchError(curl_multi_strerror(mc));
        if (!running) break;
        if (main && interrupt_pending()) check_interrupt();
        curl_waitfd wake{};
        wake.fd = main ? interrupt_fd() : -1;
        wake.events = CURL_WAIT_POLLIN;
        mc = curl_multi_poll(m, main ? &wake : nullptr, main ? 1u : 0u, 1000, nullptr);
        if (mc != CURLM_OK) throw FetchError(curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
    }
    return CURLE_RECV_ERROR;
}

}  // namespace

Bytes fetch(const std::string& url, const FetchOptions& options) {
    global_init();
    const std::filesystem::path bundle = ca_bundle_path();
    std::error_code ec;
    const bool have_bundle = std::filesystem::exists(bundle, ec);
    if (have_bundle) {
        // Present but unreadable: the request fails rather than trusting more.
        std::FILE* f = std::fopen(bundle.c_str(), "rb");
        if (!f) {
            const int err = errno;
            throw FetchError("can't read the CA bundle " + bundle.string() + ": " + system_error_text(err));
        }
        std::fclose(f);
        if (std::filesystem::is_directory(bundle, ec))
            throw FetchError("can't read the CA bundle " + bundle.string() + ": " + system_error_text(EISDIR));
    }

    std::unique_ptr<CURL, EasyDelete> easy(curl_easy_init());
    if (!easy) throw FetchError("can't start a web request");
    CURL* c = easy.get();
    Transfer t;
    t.max_bytes = options.max_bytes;
    char error[CURL_ERROR_SIZE] = "";
    const long seconds = std::max(1L, static_cast<long>(std::ceil(options.timeout)));
    const std::string agent = user_agent();
    const bool secure = is_https(url);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    // The User-Agent is the one header of the program's own: curl's default
    // Accept goes.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept:"),
                                                                        curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // A redirect may not drop the server's identity: from https:// only to
    // https://, so an old genuine catalog cannot be replayed over plain http.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (have_bundle) {
        // The bundle alone: not the system's store in addition.
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
    // Each wait for data: less than one byte a second for `timeout` seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
    if (options.total) {
        const double ms = std::ceil(std::max(0.001, *options.total) * 1000.0);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    const CURLcode rc = perform(c);
    if (t.stopped) std::rethrow_exception(t.stopped);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.refused)) {
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure && leaves_https(t.location))
            throw FetchError(insecure_redirect_text());
        throw FetchError(error[0] ? error : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    if (!success(t.status)) {
        throw FetchError("HTTP Error " + std::to_string(t.status) + (t.reason.empty() ? "" : ": " + t.reason),
                         t.reason);
    }
    return std::move(t.body);
}

}  // namespace velkor
