// chain-engine-double: a stand-in for the chain engine in tests. It reads the
// configuration it is given, opens the mixed listener and the control
// interface that configuration names, behaves as the test's script says, and
// never outlives the process that started it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "double-support/follow_parent.hpp"
#include "double-support/socks5.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Gives an empty string for a file that cannot be opened. Callers lean on that: an absent script
// parses to nothing and becomes an empty object in main, and an absent provider file yields no
// nodes.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Does nothing when the environment names no record file, so the double also runs without a
// Session.
void record(const Json& j) {
    const char* path = std::getenv("CHAIN_ENGINE_DOUBLE_RECORD");
    if (!path || !*path) return;
    // Connection threads record at the same time. The lock, together with one append of the
    // finished line, keeps their records from mixing.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // The record file holds one JSON value per line, and Session::records reads it that way. An
    // indent of -1 keeps the dump on one line and line breaks inside strings are escaped. The
    // replace handler matters because a request body may hold bytes that are not UTF-8, on which
    // the default handler throws.
    const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // Append mode lets several runs of the double share one file, each adding to what the earlier
    // ones wrote.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// A string of nothing but blanks has no first character to start from and comes back empty.
// "\tabc\r" has b = 1 and e = 3, so three characters are kept.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Decodes each complete %XX and copies everything else as it is, so a lone percent sign survives:
// "a%20b" becomes "a b" and "100%" stays "100%". A plus sign is not turned into a space.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            // Skips the two hex digits; the loop's own step then passes the percent sign.
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------- configuration

struct Provider {
    std::string name;
    std::string path; // relative to the home folder
};

// Filled by read_config before main opens a listener and only read afterwards, which is why
// connection threads share it without a lock.
struct Config {
    // Stays 0 when the key is missing, and listen_on then binds a port the system picks.
    int mixed_port = 0;
    int controller_port = 0;
    std::string secret;
    // What the configuration asks for. GET /configs reports the tunnel as enabled only if the
    // script's `tun` is true as well.
    bool tun = false;
    // With several one-line proxies the last one that names both server and port wins.
    std::optional<std::pair<std::string, int>> hop; // server, port
    std::vector<Provider> providers;
    bool carry_group = false;               // the full tunnel's group of what carries and REJECT
    std::vector<std::string> carry_members; // as its `proxies` line lists them
};

// The carry group is switched to REJECT: every connection is turned away.
std::atomic<bool> rejecting{false};

// Reads the few keys the double needs from the file's lines.
Config read_config(const std::string& text) {
    Config c;
    std::istringstream in(text);
    std::string line, section;
    std::optional<Provider> current;
    bool in_carry = false;
    // Stores the provider being read, if there is one. It runs when the next provider starts, when
    // a new top-level line ends the section, and once after the last line.
    auto flush = [&] {
        if (current) c.providers.push_back(*current);
        current.reset();
    };
    while (std::getline(in, line)) {
        // A line that does not start with a space opens a new section, named by the text before
        // its colon: "tun:" gives "tun". This also ends the provider and the carry group being
        // read.
        if (!line.empty() && line[0] != ' ') {
            flush();
            section = line.substr(0, line.find(':'));
            in_carry = false;
        }
        if (line.rfind("mixed-port: ", 0) == 0) c.mixed_port = std::stoi(line.substr(12));
        if (line.rfind("external-controller: 127.0.0.1:", 0) == 0) c.controller_port = std::stoi(line.substr(31));
        // The value must be a quoted JSON string, since parsing undoes its escapes; a bare word
        // makes the parser throw.
        if (line.rfind("secret: ", 0) == 0) c.secret = Json::parse(line.substr(8)).get<std::string>();
        if (section == "tun" && line == "  enable: true") c.tun = true;
        // Each group's name line decides anew, so a `proxies` line counts only while the carry
        // group is the one being read.
        if (section == "proxy-groups" && line.rfind("  - name: ", 0) == 0) in_carry = line == "  - name: carry";
        if (in_carry) c.carry_group = true;
        if (in_carry && line.rfind("    proxies: [", 0) == 0 && line.back() == ']') {
            // The prefix is 14 characters long and the closing bracket is one more. "    proxies:
            // [A, REJECT]" has 24 characters, so 9 are kept: "A, REJECT". Splitting at the comma
            // leaves " REJECT", whose leading space the loop below removes.
            std::istringstream members(line.substr(14, line.size() - 15));
            for (std::string m; std::getline(members, m, ',');) {
                while (!m.empty() && m.front() == ' ') m.erase(0, 1);
                c.carry_members.push_back(m);
            }
        }
        if (section == "proxies" && line.rfind("  - {", 0) == 0) {
            // Each value runs to the next comma. If the port comes last there is no comma, so the
            // length wraps to a huge count that substr cuts at the end of the line, and stoi stops
            // at the brace: "1080}" gives 1080.
            const auto s = line.find("server: "), p = line.find("port: ");
            if (s != std::string::npos && p != std::string::npos)
                c.hop = std::pair{line.substr(s + 8, line.find(',', s) - s - 8),
                                  std::stoi(line.substr(p + 6, line.find(',', p) - p - 6))};
        }
        if (section == "proxy-providers") {
            // A provider's name line has exactly two spaces of indent and ends with a colon. "
            // manual:" has 9 characters, so the 6 after the indent are the name.
            if (line.size() > 3 && line.rfind("  ", 0) == 0 && line[2] != ' ' && line.back() == ':') {
                flush();
                current = Provider{line.substr(2, line.size() - 3), ""};
            } else if (current && line.rfind("    path: ", 0) == 0) {
                // Only a path indented by exactly four spaces matches, so keys nested deeper in
                // the provider are ignored.
                current->path = line.substr(10);
            }
        }
    }
    // The file may end inside the providers section, where no later line would store the last one.
    flush();
    return c;
}

// A subscription served as base64 of its share links.
std::string maybe_base64(const std::string& text) {
    // Base64 is often wrapped over several lines, so blanks are dropped before decoding.
    std::string compact;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
    // A colon is not in the base64 alphabet, yet share links and the engine's own lines both
    // contain one, so its presence marks plain text.
    if (compact.empty() || compact.find(':') != std::string::npos) return text;
    static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : compact) {
        // Padding ends the data; the fewer than 8 bits still held are dropped.
        if (c == '=') break;
        const auto v = k.find(c);
        // One character outside the alphabet means this was not base64 after all, and the text is
        // returned untouched rather than half decoded.
        if (v == std::string::npos) return text;
        // Each character adds 6 bits and a byte is taken off the top once 8 are there. For "TW"
        // the values are 19 and 22: acc is 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 = 77
        // gives "M", leaving 4 bits. Older bits shift out of the unsigned value harmlessly, as the
        // mask keeps only the byte wanted.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// The nodes of one provider file: share links and the engine's own lines.
Json nodes_of(const std::filesystem::path& file, const Json& history) {
    Json nodes = Json::array();
    std::istringstream in(maybe_base64(read_file(file)));
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty()) continue;
        std::string name, type;
        // The engine's own form is tried first, and needs both keys on one line: {name: "A", type:
        // ss} gives the name A and the type ss. A line in neither form is skipped.
        if (auto n = line.find("name:"); n != std::string::npos && line.find("type:") != std::string::npos) {
            name = trim(line.substr(n + 5, line.find(',', n) - n - 5));
            // Takes one character off each end. The length check keeps a name that is a single
            // quote mark from being cut.
            if (name.size() >= 2 && (name.front() == '"' || name.front() == '\''))
                name = name.substr(1, name.size() - 2);
            const auto t = line.find("type:");
            type = trim(line.substr(t + 5, line.find_first_of(",}", t) - t - 5));
        } else if (auto scheme = line.find("://"); scheme != std::string::npos) {
            type = line.substr(0, scheme);
            const auto hash = line.rfind('#');
            name = hash == std::string::npos ? line : percent_decode(line.substr(hash + 1));
        } else {
            continue;
        }
        Json node{{"name", name}, {"type", type}, {"history", Json::array()}};
        // The script's `history` maps a node name to a delay, shown as that node's single past
        // measurement. Other nodes keep an empty history.
        if (history.is_object() && history.contains(name)) node["history"].push_back({{"delay", history[name]}});
        nodes.push_back(node);
    }
    return nodes;
}

// ---------------------------------------------------------------- sockets

bool write_all(int fd, const std::string& s) {
    std::size_t put = 0;
    while (put < s.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would by default end the whole process, and the
        // endless replies in misbehave rely on this failure to stop.
        ssize_t r = ::send(fd, s.data() + put, s.size() - put, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        put += static_cast<std::size_t>(r);
    }
    return true;
}

// Returns false if the stream ends before n bytes arrive. With n = 0 it succeeds without reading,
// as a SOCKS greeting that lists no methods needs.
bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Reads up to and including the blank line of an HTTP head.
std::optional<std::string> read_head(int fd) {
    std::string head;
    char c;
    // Bounds the memory a client can use by never ending its head.
    while (head.size() < 65536) {
        // Reads one byte at a time so that nothing after the blank line is consumed. A request
        // body stays in the socket for serve_control or the relay.
        if (!read_exact(fd, &c, 1)) return std::nullopt;
        head.push_back(c);
        if (head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) return head;
    }
    return std::nullopt;
}

// Returns only with a listening socket. A port that cannot be bound ends the whole process with
// status 1 after an error line in the engine's log style.
int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows a restarted double to bind a port whose old connections still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        std::cerr << "level=error msg=\"cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << "\""
                  << std::endl;
        ::_exit(1);
    }
    return fd;
}

// Accepts numeric addresses only and looks up no names, so a host name gives -1. On success the
// caller owns the descriptor.
int connect_ip(const std::string& host, int port) {
    sockaddr_storage s{};
    socklen_t len = 0;
    // Two views of the same zeroed storage; the family set in the matching branch later tells
    // socket() which one was filled.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v6;
    } else {
        return -1;
    }
    int fd = ::socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The connection to `host:port`: through the hop's SOCKS5 listener when the
// configuration has one, else directly and only to loopback.
int open_target(const Config& c, const std::string& host, int port) {
    const std::string target = host + ":" + std::to_string(port);
    // Checked before anything else, so while REJECT is chosen neither the hop nor a loopback
    // target is reached. Each route is recorded before its outcome is known, which lets a test see
    // refused attempts too.
    if (rejecting.load()) {
        record({{"connect", target}, {"via", "reject"}});
        return -1;
    }
    if (!c.hop) {
        record({{"connect", target}, {"via", "direct"}});
        // Keeps a test without a hop off the real network; the attempt is already in the record.
        if (!is_loopback_host(host)) return -1;
        // connect_ip does no name lookup, so the one accepted name is replaced by its address.
        return connect_ip(host == "localhost" ? "127.0.0.1" : host, port);
    }
    record({{"connect", target}, {"via", "hop"}});
    int fd = connect_ip(c.hop->first, c.hop->second);
    if (fd < 0) return -1;
    // SOCKS5 greeting: version 5, one method offered, method 0 for no authentication. The hop's
    // second answer byte must choose that method.
    unsigned char greet[3] = {5, 1, 0}, choice[2];
    if (!write_all(fd, std::string(reinterpret_cast<char*>(greet), 3)) || !read_exact(fd, choice, 2) ||
        choice[1] != 0) {
        ::close(fd);
        return -1;
    }
    // Version 5, command 1 (connect) and a reserved zero. The address type, address and port
    // follow.
    std::string req{5, 1, 0};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        req.push_back(1);
        req.append(reinterpret_cast<char*>(&v4), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        req.push_back(4);
        req.append(reinterpret_cast<char*>(&v6), 16);
    } else {
        // A name goes to the hop unresolved. Its length is sent in a single byte, so it can be at
        // most 255 characters.
        req.push_back(3);
        req.push_back(static_cast<char>(host.size()));
        req += host;
    }
    // The port goes high byte first: 8080 is 0x1f90, sent as 0x1f and then 0x90.
    req.push_back(static_cast<char>((port >> 8) & 0xff));
    req.push_back(static_cast<char>(port & 0xff));
    // Ten bytes are a reply with an IPv4 bound address: 4 of header, 4 of address and 2 of port.
    // The hop must answer in that form for the relay to begin at the first byte of payload. A
    // second byte of 0 means success.
    unsigned char rep[10];
    if (!write_all(fd, req) || !read_exact(fd, rep, 10) || rep[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// IPv6 hosts come in brackets because their own colons would hide the port: "[::1]:8080" gives
// "::1" and 8080. Without a port the default is used.
std::pair<std::string, int> split_host_port(std::string hp, int default_port) {
    if (!hp.empty() && hp[0] == '[') {
        const auto close = hp.find(']');
        const std::string host = hp.substr(1, close - 1);
        const auto colon = hp.find(':', close);
        return {host, colon == std::string::npos ? default_port : std::stoi(hp.substr(colon + 1))};
    }
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos) return {hp, default_port};
    return {hp.substr(0, colon), std::stoi(hp.substr(colon + 1))};
}

void serve_socks(int fd, const Config& c) {
    unsigned char head[2];
    if (!read_exact(fd, head, 2)) return;
    // The offered methods are read only to move the stream on to the request; the answer is always
    // "no authentication".
    std::vector<unsigned char> methods(head[1]);
    if (!read_exact(fd, methods.data(), methods.size())) return;
    write_all(fd, std::string{5, 0});
    unsigned char req[4];
    if (!read_exact(fd, req, 4)) return;
    std::string host;
    if (req[3] == 1) {
        unsigned char a[4];
        if (!read_exact(fd, a, 4)) return;
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a, buf, sizeof buf);
        host = buf;
    } else if (req[3] == 4) {
        unsigned char a[16];
        if (!read_exact(fd, a, 16)) return;
        char buf[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, a, buf, sizeof buf);
        host = buf;
    } else if (req[3] == 3) {
        unsigned char n;
        if (!read_exact(fd, &n, 1)) return;
        host.resize(n);
        if (!read_exact(fd, host.data(), n)) return;
    } else {
        // The length of an unknown address type cannot be told, so the connection is dropped
        // without a reply.
        return;
    }
    unsigned char p[2];
    if (!read_exact(fd, p, 2)) return;
    // Only command 1 (connect) opens a connection; other commands get the same refusal as a failed
    // target.
    const int up = req[1] == 1 ? open_target(c, host, (p[0] << 8) | p[1]) : -1;
    const char code = up < 0 ? 2 : 0;
    write_all(fd, std::string{5, code, 0, 1, 0, 0, 0, 0, 0, 0});
    if (up < 0) return;
    // Only the upstream socket is closed here. The client's belongs to accept_loop, which closes
    // it once the handler returns.
    doubles::relay(fd, up);
    ::close(up);
}

void serve_http_proxy(int fd, const Config& c) {
    auto head = read_head(fd);
    if (!head) return;
    std::istringstream in(*head);
    std::string method, target, version;
    in >> method >> target >> version;
    if (method == "CONNECT") {
        auto [host, port] = split_host_port(target, 443);
        const int up = open_target(c, host, port);
        if (up < 0) {
            write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        doubles::relay(fd, up);
        ::close(up);
        return;
    }
    // Apart from CONNECT, a proxy request must carry the full URL; a bare path names no host to
    // connect to.
    if (target.rfind("http://", 0) != 0) {
        write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string rest = target.substr(7);
    const auto slash = rest.find('/');
    auto [host, port] = split_host_port(rest.substr(0, slash), 80);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    const int up = open_target(c, host, port);
    if (up < 0) {
        write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // The request line in origin form; the headers as sent, but one connection per request.
    std::string out = method + " " + path + " " + version + "\r\n";
    std::string line;
    // The extraction above stopped inside the request line, so its remainder is dropped before the
    // headers are read.
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line == "\r" || line.empty()) break;
        std::string lower = line;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Both headers concern only the client's link to the proxy. One "Connection: close"
        // replaces them, so the server ends the connection after its answer.
        if (lower.rfind("proxy-connection:", 0) == 0 || lower.rfind("connection:", 0) == 0) continue;
        // getline removed only the line feed. The carriage return is still on the line, so adding
        // "\n" restores the original ending.
        out += line + "\n";
    }
    out += "Connection: close\r\n\r\n";
    write_all(up, out);
    // The request body, if any, is still unread in the client's socket and passes through the
    // relay.
    doubles::relay(fd, up);
    ::close(up);
}

void serve_mixed(int fd, const Config& c) {
    char first;
    // Peeking leaves the byte in the socket, so the chosen handler reads the stream from its
    // start. A SOCKS5 client opens with the version byte 5, while an HTTP method starts with a
    // letter.
    if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first == 5) serve_socks(fd, c);
    else serve_http_proxy(fd, c);
}

// ---------------------------------------------------------------- control interface

struct Engine {
    // config, script and home are set before the listeners start and not changed later; the mutex
    // is there for `selected`, which requests do change.
    Config config;
    Json script = Json::object();
    std::filesystem::path home;
    std::mutex mutex;
    // Empty until a PUT to /proxies/exit succeeds.
    std::string selected;
};

void reply(int fd, const Engine& e, int status, const std::string& body) {
    // Chunked is the default; a script turns it off with any value other than true. The key is
    // looked up first because indexing a const JSON object needs it to exist.
    const bool chunked = !e.script.contains("chunked") || e.script["chunked"] == true;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
    if (chunked && !body.empty()) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Two chunks and an extension, so readers meet the whole framing.
        const std::size_t half = body.size() / 2;
        auto chunk = [&](const std::string& part, const char* ext) {
            // An empty chunk would be written with size 0, which ends the body early. A one-byte
            // body meets this, since its first half is empty.
            if (part.empty()) return;
            char size[32];
            // Chunk sizes are hexadecimal: a part of 30 bytes is announced as "1e".
            std::snprintf(size, sizeof size, "%zx", part.size());
            out += std::string(size) + ext + "\r\n" + part + "\r\n";
        };
        chunk(body.substr(0, half), "");
        chunk(body.substr(half), ";x=1");
        out += "0\r\n\r\n";
    } else {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    write_all(fd, out);
}

// Reads the provider files anew on each call, so a test can change them while the double runs and
// see the new nodes in the next answer.
Json providers_reply(Engine& e) {
    const Json history = e.script.value("history", Json::object());
    Json providers = Json::object();
    for (const auto& p : e.config.providers) {
        const auto file = e.home / p.path;
        providers[p.name] = {{"name", p.name},
                             {"type", "Proxy"},
                             {"vehicleType", p.name == "manual" ? "File" : "HTTP"},
                             {"proxies", nodes_of(file, history)}};
    }
    providers["default"] = {
        {"name", "default"},
        {"type", "Proxy"},
        {"vehicleType", "Compatible"},
        {"proxies", Json::array({{{"name", "DIRECT"}, {"type", "Direct"}, {"history", Json::array()}}})}};
    return {{"providers", providers}};
}

// Compares exact names over the configured providers. "default" is left out, so DIRECT is not a
// node that can be checked or selected through it.
bool knows_node(Engine& e, const std::string& name) {
    const Json all = providers_reply(e);
    for (const auto& [pname, p] : all["providers"].items())
        if (pname != "default")
            for (const auto& n : p["proxies"])
                if (n["name"] == name) return true;
    return false;
}

// A control port that does not answer as it should, by the script's
// `control`: "silent" reads the request and never answers, "trickle" sends
// one header line every 100 ms and never ends its head, "endless" sends a
// body without end, "truncated" ends a chunked reply before its last chunk.
// Answers false for any other value (the port answers properly).
bool misbehave(int fd, const std::string& how) {
    if (how == "silent") {
        // Reading on until the client gives up keeps the connection open without an answer.
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {}
        return true;
    }
    if (how == "trickle") {
        if (!write_all(fd, "HTTP/1.1 200 OK\r\n")) return true;
        while (write_all(fd, "X-Slow: 1\r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    }
    if (how == "endless") {
        if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"))
            return true;
        const std::string block(1 << 16, 'x');
        while (write_all(fd, block)) {}
        return true;
    }
    if (how == "truncated") {
        write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n");
        return true;
    }
    return false;
}

// Handles one request per connection in a fixed order: read, record, wait, misbehave, check the
// secret, then route. Requests that are refused or never answered are therefore in the record as
// well.
void serve_control(int fd, Engine& e) {
    auto head = read_head(fd);
    if (!head) return;
    std::istringstream in(*head);
    std::string method, target;
    in >> method >> target;
    std::size_t length = 0;
    std::string auth;
    // The first pass sees what is left of the request line, which matches neither header.
    for (std::string line; std::getline(in, line);) {
        std::string lower = line;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.rfind("content-length:", 0) == 0) length = std::stoul(trim(line.substr(15)));
        if (lower.rfind("authorization:", 0) == 0) auth = trim(line.substr(14));
    }
    std::string body(length, '\0');
    // A body shorter than announced drops the request, with neither a record nor a reply.
    if (length && !read_exact(fd, body.data(), length)) return;
    record({{"request", method + " " + target}, {"body", body}});
    if (const auto ms = e.script.value("answer-after-ms", 0LL); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (misbehave(fd, e.script.value("control", ""))) return;
    if (auth != "Bearer " + e.config.secret) return reply(fd, e, 401, R"({"message":"Unauthorized"})");

    const std::string path = target.substr(0, target.find('?'));
    if (method == "GET" && path == "/version") {
        // The file is looked for on each request, so a test decides when the engine becomes ready
        // by creating it.
        if (e.script.contains("ready-file") && !std::filesystem::exists(e.script["ready-file"].get<std::string>()))
            return reply(fd, e, 503, R"({"message":"starting"})");
        return reply(fd, e, 200, R"({"meta":true,"version":"double"})");
    }
    if (method == "GET" && path == "/configs") {
        const bool up = e.config.tun && e.script.value("tun", false);
        return reply(fd, e, 200, Json{{"mixed-port", e.config.mixed_port}, {"tun", {{"enable", up}}}}.dump());
    }
    if (method == "GET" && path == "/providers/proxies") return reply(fd, e, 200, providers_reply(e).dump());
    if (method == "GET" && path.rfind("/providers/proxies/", 0) == 0 && path.ends_with("/healthcheck")) {
        // The prefix has 19 characters and "/healthcheck" has 12.
        // "/providers/proxies/manual/My%20node/healthcheck" leaves "manual/My%20node", and the
        // part after the slash decodes to "My node". The provider's name is not checked; the node
        // is sought in all configured providers.
        const std::string rest = path.substr(19, path.size() - 19 - 12);
        const std::string node = percent_decode(rest.substr(rest.find('/') + 1));
        if (!knows_node(e, node)) return reply(fd, e, 404, R"({"message":"not found"})");
        const Json delays = e.script.value("delays", Json::object());
        // A node the script does not mention answers 77; a negative delay in the script stands for
        // a timeout.
        const long long delay = delays.contains(node) ? delays[node].get<long long>() : 77;
        if (delay < 0) return reply(fd, e, 503, R"({"message":"timeout"})");
        return reply(fd, e, 200, Json{{"delay", delay}}.dump());
    }
    if (path == "/proxies/carry" && e.config.carry_group) {
        if (method == "GET")
            return reply(fd, e, 200,
                         Json{{"name", "carry"},
                              {"type", "Selector"},
                              {"now", rejecting                        ? "REJECT"
                                      : e.config.carry_members.empty() ? ""
                                                                       : e.config.carry_members.front()}}
                             .dump());
        if (method == "PUT") {
            // Parsing without exceptions gives a discarded value for bad JSON. That is not an
            // object, so it gets the same 400 as an unknown member.
            const auto j = Json::parse(body, nullptr, false);
            // As the engine does, a name the group does not hold is refused.
            const auto& members = e.config.carry_members;
            if (!j.is_object() || !j.contains("name") || !j["name"].is_string() ||
                std::find(members.begin(), members.end(), j["name"].get<std::string>()) == members.end())
                return reply(fd, e, 400, R"({"message":"Selector update error: proxy not exist"})");
            // Only whether REJECT was chosen is kept. open_target reads it for each new
            // connection, from other threads, hence the atomic.
            rejecting = j["name"] == "REJECT";
            return write_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"), void();
        }
    }
    if (path == "/proxies/exit") {
        // Held over the node check and the assignment, so two requests cannot interleave between
        // them.
        std::lock_guard lock(e.mutex);
        if (method == "GET")
            return reply(fd, e, 200, Json{{"name", "exit"}, {"type", "Selector"}, {"now", e.selected}}.dump());
        if (method == "PUT") {
            const auto j = Json::parse(body, nullptr, false);
            if (!j.is_object() || !j.contains("name") || !j["name"].is_string() ||
                !knows_node(e, j["name"].get<std::string>()))
                return reply(fd, e, 404, R"({"message":"not found"})");
            e.selected = j["name"].get<std::string>();
            return write_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"), void();
        }
    }
    reply(fd, e, 404, R"({"message":"not found"})");
}

template <class Serve>
void accept_loop(int listener, Serve serve) {
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // A signal or a client that left before being accepted is no reason to stop; other
            // errors end this listener's loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // A thread for each connection keeps a silent or endless one from blocking the rest. The
        // descriptor is closed here, so handlers may return at any point without closing it.
        std::thread([c, serve] {
            serve(c);
            ::close(c);
        }).detach();
    }
}

} // namespace

int main(int argc, char** argv) {
    doubles::follow_parent();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string config_path, home;
    // Stops one short of the end, since a flag counts only with a value after it. A repeated flag
    // takes its last value.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-f") config_path = args[i + 1];
        if (args[i] == "-d") home = args[i + 1];
    }
    // Recorded before the arguments are checked, so a run with bad arguments shows up too.
    // Session::runs collects the process ids from this key.
    record({{"run", ::getpid()}, {"args", args}});
    if (config_path.empty() || home.empty()) {
        std::cerr << "level=error msg=\"usage: -f CONFIG -d HOME\"" << std::endl;
        return 2;
    }
    // Static, so the lambdas below can use it without a capture and it outlives this block for the
    // detached threads.
    static Engine engine;
    engine.config = read_config(read_file(config_path));
    engine.home = home;
    if (const char* s = std::getenv("CHAIN_ENGINE_DOUBLE_SCRIPT"); s && *s) {
        // Read once at startup: Session::set_script affects the next run, not one already going. A
        // missing or malformed script becomes an empty object, and the defaults apply.
        engine.script = Json::parse(read_file(s), nullptr, false);
        if (!engine.script.is_object()) engine.script = Json::object();
    }
    for (const auto& line : engine.script.value("log", Json::array())) std::cout << line.get<std::string>() << "\n";
    std::cout.flush();
    if (engine.script.value("leave-child", false)) {
        // A process of its own that keeps the engine's output pipes open
        // after the engine ends, for a minute at most.
        const pid_t left = ::fork();
        if (left == 0) {
            // 600 waits of 100 ms make the minute.
            for (int i = 0; i < 600; ++i) ::usleep(100'000);
            ::_exit(0);
        }
        record({{"left", left}});
    }
    std::cout << "time=\"now\" level=info msg=\"Mixed(http+socks) proxy listening at: 127.0.0.1:"
              << engine.config.mixed_port << "\"" << std::endl;

    if (const auto bytes = engine.script.value("endless-line", 0LL); bytes > 0)
        std::thread([bytes] {
            // Written in whole blocks of 65536 bytes with no line break, so the total is rounded
            // up: 100000 asks for two blocks, 131072 bytes. It has its own thread because a full
            // pipe would otherwise hold up the listeners.
            const std::string chunk(1 << 16, 'x');
            for (long long sent = 0; sent < bytes; sent += static_cast<long long>(chunk.size()))
                std::cout.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            std::cout.flush();
        }).detach();

    const int mixed = listen_on(engine.config.mixed_port);
    std::thread([mixed] { accept_loop(mixed, [](int c) { serve_mixed(c, engine.config); }); }).detach();
    // Without a controller the port is never bound, which is a different failure from a port that
    // accepts and misbehaves.
    if (!engine.script.value("no-controller", false)) {
        const int control = listen_on(engine.config.controller_port);
        std::thread([control] { accept_loop(control, [](int c) { serve_control(c, engine); }); }).detach();
    }
    // pause returns after a handled signal, hence the loop. Returning from main would end the
    // process together with its detached threads.
    for (;;) ::pause();
}
