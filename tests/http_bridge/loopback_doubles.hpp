#pragma once
// Loopback stand-ins for the far side of a proxy: a server that runs a
// handler per connection, a SOCKS5 listener that maps the names it is asked
// for onto loopback servers of the test's own, and small clients.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_bridge/http_serving.hpp"
#include "platform/socket.hpp"

namespace doubles {

using platform::SocketAddress;
using platform::TcpStream;

// Runs `handler` for every connection on a thread of its own.
class LoopbackServer {
public:
    using Handler = std::function<void(TcpStream&)>;
    explicit LoopbackServer(Handler handler) : state_(std::make_shared<State>()) {
        state_->handler = std::move(handler);
        auto listener = platform::TcpListener::bind(SocketAddress::loopback(0));
        if (!listener) throw std::runtime_error(listener.error());
        address_ = *listener->local_address();
        listener_ = std::make_unique<platform::TcpListener>(std::move(listener).value());
        accept_thread_ = std::thread([this, state = state_] {
            for (;;) {
                auto c = listener_->accept();
                if (state->stopping) return;
                if (!c) continue;
                ++state->accepted;
                (void)c->set_no_delay();
                std::thread([state, client = std::move(c).value()]() mutable {
                    state->handler(client);
                    client.close();
                    ++state->finished;
                }).detach();
            }
        });
    }
    ~LoopbackServer() { stop(); }
    void stop() {
        if (!listener_) return;
        state_->stopping = true;
        listener_->wake();
        accept_thread_.join();
        listener_.reset();
    }
    SocketAddress address() const { return address_; }
    int accepted() const { return state_->accepted; }
    int finished() const { return state_->finished; }

private:
    struct State {
        Handler handler;
        std::atomic<bool> stopping{false};
        std::atomic<int> accepted{0};
        std::atomic<int> finished{0};
    };
    std::shared_ptr<State> state_;
    SocketAddress address_;
    std::unique_ptr<platform::TcpListener> listener_;
    std::thread accept_thread_;
};

// The bytes given as numbers, as protocol messages are written in tests.
inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Everything until the peer's end of stream (or a failure).
inline std::string read_to_end(TcpStream& s) {
    std::string out;
    char buffer[8192];
    for (;;) {
        auto n = s.read_some(buffer);
        if (!n || *n == 0) return out;
        out.append(buffer, *n);
    }
}

// Everything up to and including the first blank line (less when the peer
// ends first).
inline std::string read_head(TcpStream& s) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = s.read_some(buffer);
        if (!n || *n == 0) break;
        head.append(buffer, *n);
    }
    return head;
}

inline void echo(TcpStream& s) {
    char buffer[8192];
    for (;;) {
        auto n = s.read_some(buffer);
        if (!n || *n == 0) break;
        if (!s.write_all(std::string_view(buffer, *n))) break;
    }
    s.shutdown_write();
}

// An HTTP origin: records everything each connection sends, answers the
// first request head with `body` and closes its sending side.
class HttpOrigin {
public:
    explicit HttpOrigin(std::string body = "hello from the origin")
        : state_(std::make_shared<State>(std::move(body))),
          server_([state = state_](TcpStream& s) { serve(*state, s); }) {}
    SocketAddress address() const { return server_.address(); }
    std::vector<std::string> received() {
        std::lock_guard lock(state_->mutex);
        return state_->received;
    }
    int finished() const { return server_.finished(); }
    std::string reply() const { return state_->reply(); }

private:
    struct State {
        explicit State(std::string b) : body(std::move(b)) {}
        std::string reply() const {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        }
        std::string body;
        std::mutex mutex;
        std::vector<std::string> received;
    };
    static void serve(State& state, TcpStream& s) {
        (void)s.set_read_timeout(std::chrono::seconds(20));
        std::string got;
        char buffer[8192];
        bool answered = false;
        for (;;) {
            if (!answered && (got.find("\r\n\r\n") != std::string::npos || got.find("\n\n") != std::string::npos)) {
                (void)s.write_all(state.reply());
                s.shutdown_write();
                answered = true;
            }
            auto n = s.read_some(buffer);
            if (!n || *n == 0) break;
            got.append(buffer, *n);
        }
        std::lock_guard lock(state.mutex);
        state.received.push_back(got);
    }
    std::shared_ptr<State> state_;
    LoopbackServer server_;
};

// An HTTP origin that keeps its connections, as most do: every request head
// (and the body its Content-Length gives) gets `answer`, and one that says
// "Connection: close" is its connection's last, as is one whose answer says
// so or has no length. With `answered_per_connection`
// set, a connection closes unanswered at the request after that many.
class KeepingOrigin {
public:
    explicit KeepingOrigin(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept")
        : state_(std::make_shared<State>(std::move(answer))),
          server_([state = state_](TcpStream& s) { serve(*state, s); }) {}
    SocketAddress address() const { return server_.address(); }
    int connections() const { return server_.accepted(); }
    int finished() const { return server_.finished(); }
    // Every request head, in the order they came.
    std::vector<std::string> heads() {
        std::lock_guard lock(state_->mutex);
        return state_->heads;
    }
    std::string answer() const { return state_->answer; }
    void answer_per_connection(int n) { state_->answered_per_connection = n; }

private:
    struct State {
        explicit State(std::string a) : answer(std::move(a)) {}
        std::string answer;
        std::atomic<int> answered_per_connection{1 << 30};
        std::mutex mutex;
        std::vector<std::string> heads;
    };
    static void serve(State& state, TcpStream& s) {
        (void)s.set_read_timeout(std::chrono::seconds(20));
        std::string got;
        char buffer[8192];
        for (int answered = 0;; ++answered) {
            std::size_t end;
            while ((end = got.find("\r\n\r\n")) == std::string::npos) {
                auto n = s.read_some(buffer);
                if (!n || *n == 0) return;
                got.append(buffer, *n);
            }
            std::string head = got.substr(0, end + 4);
            got.erase(0, end + 4);
            {
                std::lock_guard lock(state.mutex);
                state.heads.push_back(head);
            }
            if (answered >= state.answered_per_connection) return;
            if (auto at = head.find("Content-Length: "); at != std::string::npos) {
                std::size_t length = std::stoul(head.substr(at + 16));
                while (got.size() < length) {
                    auto n = s.read_some(buffer);
                    if (!n || *n == 0) return;
                    got.append(buffer, *n);
                }
                got.erase(0, length);
            }
            if (!s.write_all(state.answer)) return;
            const bool framed = state.answer.find("Content-Length") != std::string::npos ||
                                state.answer.find("chunked") != std::string::npos ||
                                state.answer.starts_with("HTTP/1.1 204 ");
            if (head.find("Connection: close") != std::string::npos || !framed ||
                state.answer.find("Connection: close") != std::string::npos) {
                s.shutdown_write();
                (void)read_to_end(s);
                return;
            }
        }
    }
    std::shared_ptr<State> state_;
    LoopbackServer server_;
};

// A SOCKS5 listener without sign-in. A requested host that names a route
// goes to that loopback server; an IP literal is connected as it is; any
// other name is refused with reply 4 (host unreachable).
class Socks5Double {
public:
    Socks5Double() : state_(std::make_shared<State>()), server_([state = state_](TcpStream& s) { serve(*state, s); }) {}
    void route(const std::string& host, SocketAddress to) {
        std::lock_guard lock(state_->mutex);
        state_->routes[host] = to;
    }
    // "host:port" of every CONNECT asked for, in order.
    std::vector<std::string> requests() {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    SocketAddress address() const { return server_.address(); }
    // Connections taken so far.
    int connections() const { return server_.accepted(); }
    // As a core that ends: no new connection, and the open ones are cut.
    void stop() {
        server_.stop();
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
    }

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, SocketAddress> routes;
        std::vector<std::string> requests;
        std::set<int> open; // the clients' sockets, while served
        bool stopped = false;
    };
    static void serve(State& state, TcpStream& s) {
        // A second descriptor of the socket: its number stays taken while the
        // relay closes the first.
        const int held = ::dup(s.fd());
        if (held < 0) return;
        {
            std::lock_guard lock(state.mutex);
            if (state.stopped) {
                ::close(held);
                return;
            }
            state.open.insert(held);
        }
        serve_open(state, s);
        std::lock_guard lock(state.mutex);
        state.open.erase(held);
        ::close(held);
    }
    static void serve_open(State& state, TcpStream& s) {
        char head[4];
        if (!s.read_exact(std::span<char>(head, 2))) return;
        std::string methods(static_cast<unsigned char>(head[1]), '\0');
        if (!s.read_exact(methods) || !s.write_all(std::string_view("\x05\x00", 2))) return;
        if (!s.read_exact(std::span<char>(head, 4)) || head[3] != 3) return;
        char length = 0;
        if (!s.read_exact(std::span<char>(&length, 1))) return;
        std::string host(static_cast<unsigned char>(length), '\0');
        char port_bytes[2];
        if (!s.read_exact(host) || !s.read_exact(port_bytes)) return;
        auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(port_bytes[0]) << 8) |
                                               static_cast<unsigned char>(port_bytes[1]));
        std::optional<SocketAddress> to;
        {
            std::lock_guard lock(state.mutex);
            state.requests.push_back(host + ":" + std::to_string(port));
            if (auto it = state.routes.find(host); it != state.routes.end()) to = it->second;
        }
        if (!to) {
            to = SocketAddress::parse(host + ":" + std::to_string(port));
            if (!to) to = SocketAddress::parse("[" + host + "]:" + std::to_string(port));
        }
        std::optional<TcpStream> target;
        if (to) {
            auto c = platform::connect_tcp(*to, std::chrono::seconds(20));
            if (c) target = std::move(c).value();
        }
        if (!target) {
            (void)s.write_all(std::string_view("\x05\x04\x00\x01\0\0\0\0\0\0", 10));
            return;
        }
        (void)target->set_no_delay();
        if (!s.write_all(std::string_view("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) return;
        http_bridge::relay_both_ways(std::move(s), std::move(*target));
    }
    std::shared_ptr<State> state_;
    LoopbackServer server_;
};

// A connection to `to` from the IPv4 address `from` (any of 127.0.0.0/8 on
// loopback), or an empty stream.
inline TcpStream connect_from(const SocketAddress& from, const SocketAddress& to) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return TcpStream();
    auto v4 = [](const SocketAddress& a) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(a.port);
        std::memcpy(&in.sin_addr, a.ip.data(), 4);
        return in;
    };
    sockaddr_in source = v4(from), target = v4(to);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return TcpStream();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return TcpStream();
    return TcpStream(std::move(fd));
}

// Sends `request` and answers what came back until the proxy closed.
inline std::string exchange(SocketAddress proxy, std::string_view request, bool close_sending_side = false) {
    auto c = platform::connect_tcp(proxy, std::chrono::seconds(20));
    if (!c) return "connect failed: " + c.error();
    (void)c->set_read_timeout(std::chrono::seconds(20));
    if (!c->write_all(request)) return "write failed";
    if (close_sending_side) c->shutdown_write();
    return read_to_end(*c);
}

// As exchange(), from the IPv4 address `from`.
inline std::string exchange_from(const SocketAddress& from, SocketAddress proxy, std::string_view request) {
    TcpStream c = connect_from(from, proxy);
    if (!c.valid()) return "connect failed";
    (void)c.set_read_timeout(std::chrono::seconds(20));
    if (!c.write_all(request)) return "write failed";
    return read_to_end(c);
}

inline int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

inline int running_threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

} // namespace doubles
