// Telling the URL forms from device names; the same on every system.
#include "core/serial_port.h"

#include <stdexcept>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/serial_platform.h"

namespace velkor {

namespace {

constexpr std::string_view SOCKET_FORM = "expected \"socket://<host>:<port>\"";

}  // namespace

// Only the text after "://" is parsed, or the whole text when there is none. The scheme is not
// checked here; open_serial has matched it before calling.
SocketAddress parse_socket_url(const std::string& url) {
    auto sep = url.find("://");
    std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
    if (rest.find_first_of("/?#") != std::string::npos) throw PortError(std::string(SOCKET_FORM));

    SocketAddress a;
    std::string port_text;
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw PortError(std::string(SOCKET_FORM));
        // For "[::1]:7000" the bracket closes at index 4, so the host is "::1" and the port text
        // starts at index 6.
        a.host = rest.substr(1, close - 1);
        port_text = rest.substr(close + 2);
    } else {
        // Splitting at the last colon leaves earlier ones in the host, where the bracket check
        // below finds them.
        auto colon = rest.rfind(':');
        if (colon == std::string::npos) throw PortError(std::string(SOCKET_FORM));
        a.host = rest.substr(0, colon);
        port_text = rest.substr(colon + 1);
        // An IPv6 address needs its brackets: "socket://::1:7000" is ambiguous.
        if (a.host.find(':') != std::string::npos) throw PortError(std::string(SOCKET_FORM));
    }
    if (a.host.empty() || port_text.empty()) throw PortError(std::string(SOCKET_FORM));
    // The length test comes before std::stoi, so a long run of digits cannot overflow it. It also
    // refuses padded numbers such as "007000".
    if (!all_digits(port_text) || port_text.size() > 5 || std::stoi(port_text) > 65535)
        throw PortError("port \"" + port_text + "\" is not a number from 0 to 65535");
    a.port = std::stoi(port_text);
    return a;
}

PortPtr open_serial(const std::string& name, double timeout, double write_timeout) {
    auto sep = name.find("://");
    if (sep == std::string::npos) {
        if (name.empty()) throw PortError("could not open port: no port name given");
        return open_device_port(name, timeout, write_timeout);
    }
    // URL schemes are case-insensitive: "SOCKET://" is the same form.
    const std::string scheme = ascii_lower(name.substr(0, sep));
    if (scheme == "loop") {
        if (name.size() > sep + 3) throw PortError("expected \"loop://\" alone");
        return open_loop_port(timeout, write_timeout);
    }
    if (scheme == "socket") {
        SocketAddress a = parse_socket_url(name);
        return open_socket_port(name, a.host, a.port, timeout, write_timeout);
    }
    // Unlike the other refusals here this is no PortError, so a caller has to handle both types.
    // The scheme is quoted as typed, not in lower case.
    throw std::invalid_argument("invalid URL, protocol \"" + name.substr(0, sep) + "\" not known");
}

}  // namespace velkor
