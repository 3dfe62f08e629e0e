// HTTPS on WinHTTP. With a CA bundle beside the program, the server's
// certificate is checked through the system's chain calls against the
// bundle's roots only; without one, WinHTTP checks it against the system's store.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "core/clock.h"
#include "core/interrupt.h"
#include "core/platform.h"
#include "core/user_files.h"
#include "core/win32_support.h"
#include "firmware/https.h"

namespace velkor {

namespace {

// Looks the code up in winhttp.dll's own message table as well as the system's, since WinHTTP's
// codes have their texts in that module. The text loses its trailing line break so that it can
// stand inside a longer message; a code without a text is reported by number.
std::string winhttp_error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the call stores a buffer of its own in buf, hence the cast and the
    // LocalFree below. IGNORE_INSERTS is needed because no arguments are passed for placeholders
    // in the text.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "WinHTTP error " + std::to_string(code);
    return text;
}

[[noreturn]] void fail_last(const std::string& what) {
    // Read before the message is put together, as another system call could replace the thread's
    // last error.
    const DWORD code = GetLastError();
    throw FetchError(what + ": " + winhttp_error_text(code));
}

// Owns one WinHTTP handle and closes it at the end of its scope; copying is barred because two
// owners would close it twice. Setting h to null gives up ownership, which fetch() does once
// on_status has closed the request itself.
struct Handle {
    HINTERNET h = nullptr;
    explicit Handle(HINTERNET v) : h(v) {}
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// HCERTSTORE is a void pointer, so a unique_ptr<void> with this deleter can own a store.
struct StoreDelete {
    void operator()(void* s) const { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
using Store = std::unique_ptr<void, StoreDelete>;

// The certificates of a PEM bundle in a store of their own.
Store load_bundle(const std::string& pem) {
    // A store in memory only: nothing is added to the certificate stores of the system or the
    // user.
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) throw FetchError("can't hold the CA bundle's certificates");
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    // Text between the blocks is skipped, and a last block without its END line ends the loop. A
    // block that does not decode is left out. If none decodes, the store is empty but not null, so
    // check_certificate still runs and finds no root to accept.
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
        size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        stop += end.size();
        const std::string block = pem.substr(at, stop - at);
        DWORD size = 0;
        // The first call only measures: it sets size to the decoded length, which the second call
        // then fills.
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                 &size, nullptr, nullptr)) {
            std::vector<BYTE> der(size);
            if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &size, nullptr, nullptr))
                CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                                 CERT_STORE_ADD_ALWAYS, nullptr);
        }
        // Continues behind this block's END line; searching from the old position would find the
        // same block forever.
        at = stop;
    }
    return store;
}

// The reason a server certificate fails against the bundle, or "" when it passes.
std::string check_certificate(PCCERT_CONTEXT cert, HCERTSTORE bundle, const std::wstring& host) {
    // A collection joins several stores for lookups without copying them. The chain builder gets
    // the bundle and the store that came with the server's certificate, where the intermediates
    // sent by the server are found.
    Store collection(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!collection) return "can't check the server's certificate";
    CertAddStoreToCollection(collection.get(), bundle, 0, 0);
    if (cert->hCertStore) CertAddStoreToCollection(collection.get(), cert->hCertStore, 0, 0);

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, collection.get(), &para, 0, nullptr, &chain))
        return "can't build the server's certificate chain";
    // Frees the chain on every return below; the root and the other elements are borrowed from it
    // and must not be used after that.
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> hold(chain, CertFreeCertificateChain);

    // The bundle's roots are not the system's: an untrusted root is expected,
    // and that root must then be one of the bundle's.
    const DWORD ignored = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION;
    // Whatever is not in the mask still fails, such as an expired certificate, a bad signature or
    // a chain that stops before a root.
    if (chain->cChain == 0 || (chain->TrustStatus.dwErrorStatus & ~ignored) != 0)
        return "the server's certificate chain does not verify";
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (simple->cElement == 0) return "the server sent no certificate";
    // A simple chain runs from the server's certificate at index 0 to the root at the end: with
    // three elements the root is element 2.
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    // This lookup makes up for the untrusted root ignored above: only a root that is itself in the
    // bundle passes, even if the system's store trusts others.
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(bundle, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (!found) return "the server's certificate is not from a CA of the program's bundle";
    CertFreeCertificateContext(found);

    // The chain check above says nothing about whom the certificate was issued to. The SSL policy
    // compares it with the host name; unknown CAs are ignored here because the root has already
    // been matched.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The return value only tells whether the policy could be evaluated; the verdict itself is in
    // status.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
        return "can't check the server's certificate";
    if (status.dwError != 0) return "the server's certificate does not verify (" + system_error_text(static_cast<int>(status.dwError)) + ")";
    return "";
}

// Checked as each request of a redirect chain is about to go out.
struct Checker {
    // Borrowed from fetch(), which keeps the store open until the request is over.
    HCERTSTORE bundle = nullptr;
    std::wstring host;  // of the address asked for; a redirect's own is read from the request
    // Empty while all checks have passed. Once set, it also means that on_status has closed the
    // request handle, so fetch() must neither use nor close it again.
    std::string failure;
};

// Called by WinHTTP when the TLS connection stands but the request has not yet been sent, so a
// server that fails the check never sees the request. It reports through Checker::failure, as an
// exception must not pass through WinHTTP's code.
void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
    auto* checker = reinterpret_cast<Checker*>(context);
    // The first failure is kept; the request is closed by then.
    if (!checker->failure.empty()) return;
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
        checker->failure = "the server sent no certificate";
        return;
    }
    wchar_t url[2048];
    DWORD url_size = sizeof url;
    // The certificate has to match the server now being spoken to. After a redirect that is the
    // host in the request's current URL, which replaces the one first asked for.
    std::wstring host = checker->host;
    if (WinHttpQueryOption(request, WINHTTP_OPTION_URL, url, &url_size)) {
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into url instead
        // of a copy.
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        if (WinHttpCrackUrl(url, 0, 0, &parts) && parts.lpszHostName && parts.dwHostNameLength)
            host.assign(parts.lpszHostName, parts.dwHostNameLength);
    }
    checker->failure = host.empty() ? "can't tell the server's name" : check_certificate(cert, checker->bundle, host);
    CertFreeCertificateContext(cert);
    // A failed check closes the request before anything is read from it.
    if (!checker->failure.empty()) WinHttpCloseHandle(request);
}

// Reads a header as text in two calls, first for the size and then for the content. A header that
// is absent gives an empty string, which callers take as "not sent".
std::wstring query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return L"";
    // The sizes are in bytes, not characters. After the successful call size no longer counts the
    // terminator, so the resize below leaves just the text: 8 bytes are 4 characters.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return L"";
    text.resize(size / sizeof(wchar_t));
    return text;
}

// The response is a redirect to an address that is not https://.
bool redirect_leaves_https(HINTERNET request) {
    // A missing Location header reads as empty text and does not count as leaving.
    return leaves_https(narrow(query_text(request, WINHTTP_QUERY_LOCATION)));
}

// The whole request's bound: every blocking step gets at most what is left of
// it (and never more than the bound on each wait).
class Deadline {
public:
    // The end is fixed once as a point on the clock, so time spent in one step is missing from the
    // next. Without a total only the bound on each wait applies.
    Deadline(double step, std::optional<double> total)
        : step_(step), end_(total ? std::optional<double>(mono_now() + *total) : std::nullopt) {}

    // Before each step: ends the request when the time is up, else gives the
    // step what it may take; on the main thread Ctrl+C ends it here too.
    void next(HINTERNET request) const {
        if (on_main_thread()) check_interrupt();
        double left = step_;
        // With a step of 30 s and 12 s left of the total, the step gets 12000 ms; with 50 s left
        // it gets the full 30000.
        if (end_) {
            left = std::min(left, *end_ - mono_now());
            if (left <= 0) throw FetchError(winhttp_error_text(ERROR_WINHTTP_TIMEOUT));
        }
        // Rounded up and kept at 1 ms or more, so that a sliver of time does not become 0.
        DWORD ms = static_cast<DWORD>(std::max(1.0, std::ceil(left * 1000)));
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    }
    // The time-out for setting up, before there is a request handle to give to next(). A total
    // that has already run out still yields 1 ms, as WinHttpSetTimeouts takes 0 for no time-out at
    // all; the next() that follows then ends the request.
    int first_ms() const {
        double left = step_;
        if (end_) left = std::min(left, std::max(0.001, *end_ - mono_now()));
        return static_cast<int>(std::ceil(left * 1000));
    }

private:
    double step_;
    std::optional<double> end_;
};

}  // namespace

Bytes fetch(const std::string& url, const FetchOptions& options) {
    const std::filesystem::path bundle_path = ca_bundle_path();
    std::error_code ec;
    Store bundle;
    if (std::filesystem::exists(bundle_path, ec)) {
        // Present but unreadable: the request fails rather than trusting more.
        std::ifstream in(bundle_path, std::ios::binary);
        // Streaming an empty file into pem sets its fail bit, so an empty bundle fails the request
        // just like an unreadable one.
        std::ostringstream pem;
        if (!in || std::filesystem::is_directory(bundle_path, ec) || !(pem << in.rdbuf()))
            throw FetchError("can't read the CA bundle " + path_text(bundle_path));
        bundle = load_bundle(pem.str());
    }

    const std::wstring wide_url = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // As in on_status, -1 asks for pointers into wide_url. The host and the path are copied out
    // below. The query comes as extra info and has to be joined to the path: "/a" and "?b=1"
    // become "/a?b=1".
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) fail_last("can't read the address " + url);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const Deadline deadline(options.timeout, options.total);

    // The handles are declared from session to request and so close in the reverse order, the
    // request first.
    Handle session(WinHttpOpen(widen(user_agent()).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) fail_last("can't start a web request");
    const int ms = deadline.first_ms();
    // The same bound serves for resolving, connecting, sending and receiving; deadline.next()
    // later tightens the receiving ones.
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection.h) fail_last("can't connect");
    // No Accept types: the User-Agent is the one header of our own.
    Handle request(WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) fail_last("can't start a web request");

    // A redirect may not drop the server's identity: from https:// only to
    // https://, so an old genuine catalog cannot be replayed over plain http.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    // on_status gets the address of this object as the request's context, so it must stay in place
    // until the response has been received.
    Checker checker;
    if (bundle) {
        checker.bundle = bundle.get();
        checker.host = host;
        // WinHTTP would otherwise refuse a root that the system does not know before on_status
        // could compare it with the bundle. Only the unknown CA is let through here; on_status
        // decides about it.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        WinHttpSetStatusCallback(request.h, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    }
    deadline.next(request.h);
    const BOOL sent = WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                         reinterpret_cast<DWORD_PTR>(&checker));
    // Looked at before the result of the call: the closed handle makes the call fail too, and its
    // error would hide the real reason.
    if (!checker.failure.empty()) {
        request.h = nullptr;  // closed by the check
        throw FetchError(checker.failure);
    }
    if (!sent) fail_last("the request failed");
    deadline.next(request.h);
    if (!WinHttpReceiveResponse(request.h, nullptr)) {
        const DWORD code = GetLastError();
        // WinHTTP follows redirects inside WinHttpReceiveResponse, so on_status may run again
        // there and reject a later server of the chain.
        if (!checker.failure.empty()) {
            request.h = nullptr;
            throw FetchError(checker.failure);
        }
        // WinHTTP refuses a redirect that would leave https://.
        if (code == ERROR_WINHTTP_REDIRECT_FAILED && secure && redirect_leaves_https(request.h))
            throw FetchError(insecure_redirect_text());
        throw FetchError("no answer: " + winhttp_error_text(code));
    }
    if (!checker.failure.empty()) {
        request.h = nullptr;
        throw FetchError(checker.failure);
    }

    // If the query fails, status stays 0 and is refused below as outside 200-299.
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status >= 300 && status <= 399 && secure && redirect_leaves_https(request.h)) throw FetchError(insecure_redirect_text());
    if (status < 200 || status > 299) {
        const std::string reason = narrow(query_text(request.h, WINHTTP_QUERY_STATUS_TEXT));
        throw FetchError("HTTP Error " + std::to_string(status) + (reason.empty() ? "" : ": " + reason), reason);
    }
    const std::wstring length_text = query_text(request.h, WINHTTP_QUERY_CONTENT_LENGTH);
    // The announced length alone is enough to refuse the body.
    if (options.max_bytes && !length_text.empty()) {
        // A number too large for the type becomes its largest value, so it still counts as past
        // the limit.
        const unsigned long long announced = std::wcstoull(length_text.c_str(), nullptr, 10);
        if (announced > *options.max_bytes) throw FetchTooLarge(*options.max_bytes);
    }

    Bytes body;
    for (;;) {
        DWORD available = 0;
        deadline.next(request.h);
        if (!WinHttpQueryDataAvailable(request.h, &available)) fail_last("the transfer broke off");
        // No more data: the normal end of a body.
        if (available == 0) break;
        // Never more than the bound allows, and a byte past it is refused.
        DWORD want = available;
        if (options.max_bytes) {
            // Cannot wrap around, as want never exceeds room and the body thus never outgrows
            // max_bytes. With a limit of 100, a body of exactly 100 bytes passes because available
            // is then 0; one more byte waiting finds room 0 and is refused.
            const uint64_t room = *options.max_bytes - body.size();
            if (room == 0) throw FetchTooLarge(*options.max_bytes);
            want = static_cast<DWORD>(std::min<uint64_t>(want, room));
        }
        const size_t at = body.size();
        body.resize(at + want);
        DWORD got = 0;
        deadline.next(request.h);
        if (!WinHttpReadData(request.h, body.data() + at, want, &got)) fail_last("the transfer broke off");
        // WinHttpReadData may deliver less than asked for; the unused tail is cut so that the next
        // round appends right behind the real data.
        body.resize(at + got);
        if (got == 0) break;
    }
    // A connection closed early can look like a normal end, so the count is compared with the
    // announced length: 900 bytes of 1000 fail with 100 remaining. Without that header there is
    // nothing to compare.
    if (!length_text.empty()) {
        const unsigned long long expected = std::wcstoull(length_text.c_str(), nullptr, 10);
        if (body.size() < expected)
            throw FetchError("transfer closed with " + std::to_string(expected - body.size()) +
                             " bytes remaining to read");
    }
    return body;
}

}  // namespace velkor
