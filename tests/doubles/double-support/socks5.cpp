/*
 * Runs a small SOCKS5 server on detached threads, one that accepts and one per client, and holds
 * the address helpers that it and its callers use. start_socks5 binds and listens before it
 * returns, so a caller can connect at once to the address it gets back. Each client then passes
 * through serve_client in protocol order: greeting, request, log line, then a route (upstream,
 * direct dial, outside server or built-in probe answer), with relay copying the bytes of a dialled
 * connection. Every thread works on its own copy of the options, so clients meet only at the log
 * file, which a mutex guards.
 */
#include "double-support/socks5.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace doubles {
namespace {

// Loops because a stream read may give fewer bytes than asked for. False means the peer ended or
// failed early, and buf may then hold part of a message. With n == 0 it is true without a read,
// which is how an empty host name passes in serve_client.
bool read_exact(int fd, unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Uses send so that MSG_NOSIGNAL turns a departed peer into an error return; a plain write would
// raise SIGPIPE, which by default ends the process. The descriptor must therefore be a socket.
bool write_all(int fd, const unsigned char* buf, std::size_t n) {
    std::size_t put = 0;
    while (put < n) {
        ssize_t r = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        put += static_cast<std::size_t>(r);
    }
    return true;
}

// Reply codes of RFC 1928.
constexpr unsigned char kSucceeded = 0x00;
constexpr unsigned char kGeneralFailure = 0x01;
constexpr unsigned char kNotAllowed = 0x02;
constexpr unsigned char kRefused = 0x05;
constexpr unsigned char kCommandNotSupported = 0x07;
constexpr unsigned char kAddressNotSupported = 0x08;

// The program's round-trip probe; answered by the double itself when the
// test gives no outside world, so the health check finds the tunnel fine.
constexpr const char* kRoundTripTarget = "1.1.1.1:80";

void reply(int fd, unsigned char code) {
    const unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(fd, r, sizeof r);
}

// The round-trip target's answer, as a working tunnel would bring it back,
// once the first bytes of the request arrived.
void answer_round_trip(int fd) {
    unsigned char buf[1024];
    ssize_t got = 0;
    do {
        got = ::read(fd, buf, sizeof buf);
    } while (got < 0 && errno == EINTR);
    // A client that closes without sending anything gets no answer.
    if (got <= 0) return;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(fd, reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
}

// An empty path turns the log off, and a file that cannot be opened loses the line without
// disturbing the client. Client threads call this at the same time, so the one static mutex covers
// the open, the write and the close.
void append_line(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
}

// A connection to the target `raw` (type, address, port as in a SOCKS5
// request) through the SOCKS5 listener at `proxy`; -1 when it is refused.
int connect_through(const sockaddr_storage& proxy, socklen_t proxy_len, const std::vector<unsigned char>& raw) {
    int up = ::socket(proxy.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return -1;
    std::vector<unsigned char> request{5, 1, 0};
    request.insert(request.end(), raw.begin(), raw.end());
    const unsigned char greet[3] = {5, 1, 0};
    unsigned char choice[2], head[4];
    // The && chain keeps the handshake in order and stops at the first step that fails: dial,
    // offer the single method 0, see it chosen, send the request, read the fixed part of the
    // reply.
    bool ok = ::connect(up, reinterpret_cast<const sockaddr*>(&proxy), proxy_len) == 0 && write_all(up, greet, 3) &&
              read_exact(up, choice, 2) && choice[1] == 0 && write_all(up, request.data(), request.size()) &&
              read_exact(up, head, 4) && head[1] == kSucceeded;
    // The bound address of the reply, by its type.
    if (ok) {
        // Room for the longest case: a name of 255 bytes and a 2-byte port.
        unsigned char rest[260];
        // What is left is 4 + 2 bytes for IPv4 and 16 + 2 for IPv6; a name has its length byte
        // read first. These bytes must be consumed here, or relay would hand them to the client as
        // data from the target. An unknown type leaves n at 0 and counts as a failure.
        std::size_t n = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
        if (head[3] == 3) ok = read_exact(up, rest, 1) && (n = static_cast<std::size_t>(rest[0]) + 2, true);
        ok = ok && n > 0 && read_exact(up, rest, n);
    }
    if (!ok) {
        ::close(up);
        return -1;
    }
    // The caller owns the socket from here and closes it.
    return up;
}

// Returns wherever the exchange stops and leaves fd open for the client thread to close. A message
// that is cut short or has the wrong version ends without a SOCKS reply; a request that is
// understood but not served gets a reply code.
void serve_client(int fd, Socks5Options options) {
    unsigned char head[2];
    if (!read_exact(fd, head, 2) || head[0] != 5 || head[1] == 0) return;
    std::vector<unsigned char> methods(head[1]);
    if (!read_exact(fd, methods.data(), methods.size())) return;
    bool no_auth = false;
    for (unsigned char m : methods) no_auth = no_auth || m == 0;
    // 0xff says that none of the offered methods is acceptable. It is sent before the return, so
    // the client is told rather than just cut off.
    const unsigned char choice[2] = {5, static_cast<unsigned char>(no_auth ? 0x00 : 0xff)};
    if (!write_all(fd, choice, 2) || !no_auth) return;

    unsigned char req[4];
    if (!read_exact(fd, req, 4) || req[0] != 5) return;
    sockaddr_storage target{};
    socklen_t target_len = 0;
    std::string asked;
    bool named_localhost = false;
    // The address part of the request as sent (type, address, port), for an upstream.
    std::vector<unsigned char> raw{req[3]};
    if (req[3] == 1) {
        unsigned char a[6];
        if (!read_exact(fd, a, 6)) return;
        raw.insert(raw.end(), a, a + 6);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
        v4->sin_family = AF_INET;
        // Address and port arrive in network byte order, which is what the socket structures hold,
        // so they are copied without conversion.
        std::memcpy(&v4->sin_addr, a, 4);
        std::memcpy(&v4->sin_port, a + 4, 2);
        target_len = sizeof(sockaddr_in);
        asked = format_socket_address(target);
    } else if (req[3] == 4) {
        unsigned char a[18];
        if (!read_exact(fd, a, 18)) return;
        raw.insert(raw.end(), a, a + 18);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, a, 16);
        std::memcpy(&v6->sin6_port, a + 16, 2);
        target_len = sizeof(sockaddr_in6);
        asked = format_socket_address(target);
    } else if (req[3] == 3) {
        unsigned char n;
        if (!read_exact(fd, &n, 1)) return;
        std::string host(n, '\0');
        unsigned char port[2];
        if (!read_exact(fd, reinterpret_cast<unsigned char*>(host.data()), n) || !read_exact(fd, port, 2)) return;
        raw.push_back(n);
        raw.insert(raw.end(), host.begin(), host.end());
        raw.insert(raw.end(), port, port + 2);
        // The port comes high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080.
        asked = host + ":" + std::to_string((port[0] << 8) | port[1]);
        // Names are never resolved: an address written as a name (what an
        // HTTP proxy in front passes on for "http://127.0.0.1:8080/") is that
        // address, as a real SOCKS server reads it; "localhost" is loopback;
        // every other name counts as the outside world.
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
        // Brackets are taken off for the IPv6 attempt, since inet_pton does not accept them:
        // "[::1]" is tried as "::1".
        const std::string bare =
            host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            std::memcpy(&v4->sin_port, port, 2);
            target_len = sizeof(sockaddr_in);
        } else if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            std::memcpy(&v6->sin6_port, port, 2);
            target_len = sizeof(sockaddr_in6);
        } else {
            v4->sin_family = AF_INET;
            // INADDR_ANY is only a marker here. Its first byte is not 127, so is_loopback is false
            // and the routing below refuses or replaces it instead of dialling it.
            v4->sin_addr.s_addr = htonl(host == "localhost" ? INADDR_LOOPBACK : INADDR_ANY);
            std::memcpy(&v4->sin_port, port, 2);
            target_len = sizeof(sockaddr_in);
            named_localhost = host == "localhost";
        }
    } else {
        reply(fd, kAddressNotSupported);
        return;
    }
    // Written before the command check and the routing, so a request refused further down is
    // recorded too, and the line is attempted before the client sees a reply.
    append_line(options.target_log, asked);
    if (req[1] != 1) {
        reply(fd, kCommandNotSupported);
        return;
    }
    // Both upstream cases come before the loopback check: with an upstream even a loopback target
    // goes through it, and an unusable one must not fall back to a direct dial.
    if (options.upstream_invalid) {
        reply(fd, kGeneralFailure);
        return;
    }
    if (options.upstream) {
        const int up = connect_through(*options.upstream, options.upstream_len, raw);
        if (up < 0) {
            // connect_through does not tell its failures apart, so each of them reaches the client
            // as a refused connection.
            reply(fd, kRefused);
            return;
        }
        reply(fd, kSucceeded);
        relay(fd, up);
        ::close(up);
        return;
    }
    if (!named_localhost && !is_loopback(target)) {
        if (!options.outside && asked == kRoundTripTarget) {
            reply(fd, kSucceeded);
            answer_round_trip(fd);
            return;
        }
        if (!options.outside) {
            reply(fd, kNotAllowed);
            return;
        }
        // The client is not told of the switch, and the log keeps the address it asked for.
        target = *options.outside;
        target_len = options.outside_len;
    }
    int up = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) {
        reply(fd, kGeneralFailure);
        return;
    }
    if (::connect(up, reinterpret_cast<sockaddr*>(&target), target_len) != 0) {
        ::close(up);
        reply(fd, kRefused);
        return;
    }
    // Sent after the dial has worked and before relay starts, so no byte from the target can come
    // ahead of the reply.
    reply(fd, kSucceeded);
    relay(fd, up);
    ::close(up);
}

} // namespace

void relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    unsigned char buf[16384];
    for (;;) {
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN. On a hang-up or error the read gives the
            // remaining bytes, the end or the failure; ignoring those events would make poll
            // return at once, over and over.
            if (!p[i].revents) continue;
            ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            // 1 - i is the other side: what is read from a (i = 0) goes to b, and the reverse.
            if (!write_all(p[1 - i].fd, buf, static_cast<std::size_t>(got))) return;
        }
    }
}

// Takes numeric addresses only and resolves no names. *len is written on success alone, so it
// means nothing when the result is empty.
std::optional<sockaddr_storage> parse_socket_address(const std::string& text, socklen_t* len) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:1819" the match is at 4, which gives the host "::1" and the port "1819".
        auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits and nothing else, so stoul cannot throw, and the signs or spaces it
    // would accept are turned away first.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long p = std::stoul(port);
    if (p > 65535) return std::nullopt;
    sockaddr_storage s{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(p));
        *len = sizeof(sockaddr_in);
        return s;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(p));
        *len = sizeof(sockaddr_in6);
        return s;
    }
    return std::nullopt;
}

// Gives text that parse_socket_address reads back. Any family but AF_INET is taken as IPv6, so the
// caller must pass one of the two.
std::string format_socket_address(const sockaddr_storage& addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

bool is_loopback(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// Clears the earlier result first, so a repeated call leaves nothing of the last one in force.
void set_upstream(Socks5Options& options, const std::string& url) {
    options.upstream.reset();
    options.upstream_invalid = false;
    if (url.empty()) return;
    const std::string scheme = "socks5://";
    socklen_t len = 0;
    // rfind from position 0 can match only at the front, which makes it a prefix test.
    auto addr = url.rfind(scheme, 0) == 0 ? parse_socket_address(url.substr(scheme.size()), &len) : std::nullopt;
    if (!addr || !is_loopback(*addr)) {
        options.upstream_invalid = true;
        return;
    }
    options.upstream = *addr;
    options.upstream_len = len;
}

std::optional<std::string> start_socks5(const std::string& address, const Socks5Options& options, std::string* error) {
    socklen_t len = 0;
    auto addr = parse_socket_address(address, &len);
    if (!addr) {
        *error = "invalid listen address " + address;
        return std::nullopt;
    }
    if (!is_loopback(*addr)) {
        *error = "the double listens on loopback only, not on " + address;
        return std::nullopt;
    }
    int fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0 || ::listen(fd, 64) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    // For port 0 the kernel picks a free port, and getsockname is how the returned text comes to
    // carry it.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    // The options are captured by value because the caller's object may be gone while this thread
    // still runs.
    std::thread([fd, options] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // ECONNABORTED concerns one client that left before it was accepted, so the
                // listener goes on to the next.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::thread([c, options] {
                serve_client(c, options);
                ::close(c);
            }).detach();
        }
    }).detach();
    return format_socket_address(bound);
}

} // namespace doubles
