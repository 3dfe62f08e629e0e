// HTTPS on libcurl.
#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/platform.h"
#include "firmware/https.h"

namespace velkor {

namespace {

struct Transfer {
    Bytes body;
    long status = 0;
    std::string reason;  // of the last status line: the final response's
    bool on_main = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
}

// curl hands over the status code but not the reason phrase: it is read from
// the status line. Every response of a redirect chain starts with one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // "HTTP/1.1 404 Not Found": the reason is what follows the code.
        size_t sp = line.find(' ');
        size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        t->reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    }
    return size * count;
}

// Ctrl+C ends a request that the main thread waits for.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->on_main && interrupt_pending() ? 1 : 0;
}

void global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw FetchError(curl_easy_strerror(rc));
}

struct EasyDelete {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Bytes fetch(const std::string& url, double timeout) {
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
    t.on_main = on_main_thread();
    char error[CURL_ERROR_SIZE] = "";
    const long seconds = std::max(1L, static_cast<long>(std::ceil(timeout)));
    const std::string agent = user_agent();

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
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) check_interrupt();
    if (rc != CURLE_OK) throw FetchError(error[0] ? error : curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status < 200 || t.status > 299) {
        throw FetchError("HTTP Error " + std::to_string(t.status) + (t.reason.empty() ? "" : ": " + t.reason),
                         t.reason);
    }
    return std::move(t.body);
}

}  // namespace velkor
