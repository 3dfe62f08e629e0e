/*
 * Runs a small Python web server as a child process and lets tests ask for its address and for the
 * requests it has received. start() does the work in a fixed order: a temporary folder, the CA and
 * server certificates, the script, then the child, whose first line of output is the port it
 * listens on. From then on the two processes work through the folder: files under root_ are
 * served, and each GET is added as a line to log_, which requests() reads back. The destructor
 * kills the child before it deletes the folder.
 */
#include "support/https_server_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "support/paths.h"
#include "support/program_start_posix.h"
#include "support/scratch_folder.h"

extern char** environ;

namespace velkor::test {

namespace fs = std::filesystem;

namespace {

// The arguments are certificate, key, served folder, log file and mode, in the order start()
// passes them. Port 0 lets the system pick a free port, which is printed and flushed at once
// because start() waits for that line. Each GET is logged before it is answered, and the lock
// keeps the lines of parallel requests apart. do_handshake_on_connect=False moves the TLS
// handshake from accept to the first read in the request's own thread, so a client that is slow to
// shake hands does not hold up the others.
const char* const SERVER_PY = R"PY(
import http.server, json, os, ssl, sys, threading, time, urllib.parse

cert, key, root, log, mode = sys.argv[1:6]
lock = threading.Lock()
CHUNK = 65536
# An "endless" body stops here all the same, so a client that keeps it all
# cannot take the machine's memory.
ENDLESS_CAP = 256 * 1024 * 1024

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"path": self.path, "user_agent": self.headers.get("User-Agent", ""),
                 "headers": ["%s: %s" % (k, v) for k, v in self.headers.items()]}
        with lock, open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def file(self, rel):
        path = os.path.join(root, urllib.parse.unquote(rel))
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        parts = path.lstrip("/").split("/", 2)
        if parts[0] == "status" and len(parts) == 3:
            self.send_response(int(parts[1]), urllib.parse.unquote(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "goto":
            self.send_response(302, "Found")
            self.send_header("Location", urllib.parse.unquote(path.lstrip("/").split("/", 1)[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] in ("drip", "big") and len(parts) >= 2:
            size = int(parts[1])
            self.send_response(200, "OK")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            try:
                while sent < size:
                    if parts[0] == "drip":
                        self.wfile.write(b"d")
                        self.wfile.flush()
                        sent += 1
                        time.sleep(0.5)
                    else:
                        n = min(CHUNK, size - sent)
                        self.wfile.write(bytes(n))
                        sent += n
            except OSError:
                pass
            self.close_connection = True
            return
        if parts[0] == "endless":
            self.send_response(200, "OK")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            sent = 0
            try:
                while sent < ENDLESS_CAP:
                    self.wfile.write(b"%x\r\n" % CHUNK + bytes(CHUNK) + b"\r\n")
                    sent += CHUNK
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            self.close_connection = True
            return
        if parts[0] == "redirect":
            self.send_response(302, "Found")
            self.send_header("Location", "/" + path.lstrip("/").split("/", 1)[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] in ("truncated", "stall"):
            body = self.file(path.lstrip("/").split("/", 1)[1]) or b""
            self.send_response(200, "OK")
            # A stalled file is announced as it is; a truncated one as longer.
            self.send_header("Content-Length", str(len(body) + (0 if parts[0] == "stall" else 100)))
            self.end_headers()
            if parts[0] == "stall":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                time.sleep(60)
                return
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        body = self.file(path.lstrip("/"))
        if body is None:
            self.send_response(404, "Not Found")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200, "OK")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

httpd = Server(("127.0.0.1", 0), Handler)
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
)PY";

// Goes through the shell, so callers must quote paths themselves. Output is discarded, and an exit
// status other than zero becomes an exception that names the command.
void run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA (certificate and key) in `dir` under `name`.
void make_ca(const fs::path& dir, const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj '/CN=" + name +
        "' -keyout '" + (dir / (name + ".key")).string() + "' -out '" + (dir / (name + ".pem")).string() + "'");
}

}  // namespace

HttpsServer::HttpsServer(bool foreign_ca) { start(foreign_ca, true); }

HttpsServer::HttpsServer(PlainHttp) { start(false, false); }

// Runs once, from a constructor. It also makes the whole process ignore SIGPIPE, so a write to a
// closed connection returns an error instead of ending the test program.
void HttpsServer::start(bool foreign_ca, bool tls) {
    tls_ = tls;
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velkor-https-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    folder_ = tmpl;
    root_ = folder_ / "root";
    fs::create_directory(root_);
    log_ = folder_ / "requests.log";
    // The log exists, though empty, before the first request, so requests() has a file to read
    // from the start.
    write_file(log_, "");

    make_ca(folder_, "trusted-ca");
    ca_ = folder_ / "trusted-ca.pem";
    // ca_ names the trusted CA in both cases; with foreign_ca only the signer changes, and a
    // client that trusts ca_ finds no chain to the server's certificate.
    const std::string signer = foreign_ca ? "other-ca" : "trusted-ca";
    if (foreign_ca) make_ca(folder_, signer);
    const std::string d = folder_.string() + "/";
    // Clients compare the host in the URL with subjectAltName, so the address that url() uses has
    // to be listed as an IP entry.
    write_file(folder_ / "server.ext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout '" + d +
        "server.key' -out '" + d + "server.csr'");
    run("openssl x509 -req -days 3 -in '" + d + "server.csr' -CA '" + d + signer + ".pem' -CAkey '" + d + signer +
        ".key' -CAcreateserial -extfile '" + d + "server.ext' -out '" + d + "server.pem'");
    write_file(folder_ / "server.py", SERVER_PY);

    // argv_s owns the text that argv points into, so it must stay alive and unchanged until the
    // spawn.
    std::vector<std::string> argv_s = {"/usr/bin/python3", d + "server.py", d + "server.pem", d + "server.key",
                                       root_.string(), log_.string(), tls ? "tls" : "plain"};
    std::vector<char*> argv = exec_pointers(argv_s);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Refused handshakes (the foreign CA's test) are reported there: not the tests' business.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // Once the parent's write end is closed below, only the child still holds one, so a child that
    // dies early shows as end of file in the read loop.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("starting python3: ") + std::strerror(rc));
    }
    std::string line;
    const double end = mono_now() + 30.0;
    while (line.find('\n') == std::string::npos && mono_now() < end) {
        // Waits at most 200 ms at a time so that the 30-second limit is checked even if the child
        // prints nothing.
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the HTTPS server did not start");
    }
}

// waitpid removes the killed child from the process table. The error_code form of remove_all keeps
// a failed deletion from throwing out of the destructor.
HttpsServer::~HttpsServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// path goes without a leading slash, since one is added here: "status/404/Gone" becomes
// "/status/404/Gone" after the port.
std::string HttpsServer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + path;
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
    std::vector<Request> out;
    std::istringstream in(read_file(log_));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // a line still being written
        out.push_back({j["path"].get<std::string>(), j["user_agent"].get<std::string>(),
                       j["headers"].get<std::vector<std::string>>()});
    }
    return out;
}

// The CA copy is named cacert.pem whatever name ca has, and both copies replace files of the same
// name already there.
std::string program_copy(const fs::path& folder, const fs::path& ca) {
    fs::create_directories(folder);
    const fs::path exe = folder / "Velkor-Console";
    fs::copy_file(console_exe(), exe, fs::copy_options::overwrite_existing);
    if (!ca.empty()) fs::copy_file(ca, folder / "cacert.pem", fs::copy_options::overwrite_existing);
    return exe.string();
}

}  // namespace velkor::test
