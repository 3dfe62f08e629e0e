// A real HTTPS server on 127.0.0.1 for the tests of the update site: Python's
// http.server wrapped in ssl, with a test CA and a server certificate made by
// the openssl command. Besides the files of its folder it serves:
//   /status/CODE/REASON   that status with that reason phrase
//   /redirect/PATH        302 to /PATH
//   /truncated/PATH       the file, announced 100 bytes longer than it is
//   /stall/PATH           the headers and half the file, then nothing for a minute
//   /drip/SIZE            SIZE bytes announced, then one byte every 0.5 s
//   /big/SIZE             SIZE zero bytes, announced
//   /endless              zero bytes in chunks without end (without a length)
//   /goto/URL             302 to URL (percent-encoded in the path)
// and records the path and User-Agent of every request. The same server
// without TLS stands in for a plain HTTP site.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velkor::test {

class HttpsServer {
public:
    // `foreign_ca`: the server's certificate comes from another CA than the
    // one ca_file() holds, so verification against ca_file() fails.
    explicit HttpsServer(bool foreign_ca = false);
    // Plain HTTP: url() gives "http://" addresses.
    struct PlainHttp {};
    explicit HttpsServer(PlainHttp);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:PORT/" (or "http://") followed by `path`.
    std::string url(const std::string& path) const;
    // The folder whose files it serves.
    const std::filesystem::path& root() const { return root_; }
    // The CA the tests trust (a copy named cacert.pem goes beside the program).
    const std::filesystem::path& ca_file() const { return ca_; }

    struct Request {
        std::string path;
        std::string user_agent;
        std::vector<std::string> headers;  // "Name: value", as received
    };
    std::vector<Request> requests() const;

private:
    void start(bool foreign_ca, bool tls);

    bool tls_ = true;
    std::filesystem::path folder_;
    std::filesystem::path root_;
    std::filesystem::path ca_;
    std::filesystem::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A copy of the program in a folder of its own, with `ca` beside it as
// cacert.pem (or no bundle when `ca` is empty). Returns the copy's path.
std::string program_copy(const std::filesystem::path& folder, const std::filesystem::path& ca);

}  // namespace velkor::test
