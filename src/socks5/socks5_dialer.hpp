#pragma once
// SOCKS5 connections for a listener's clients, each one opened a step ahead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace socks5 {

// What a held dialer's connect() fails with.
inline constexpr std::string_view kTrafficHeld = "traffic is held while the tunnel is down";

// Connects as socks5_connect does, but each request that takes or opens a
// connection has the dialer's own thread open the next one and send its
// greeting, off the request's way, so the next request finds the greeting
// answered and saves that round trip.
// A few such connections are kept ready, each for at most `keep_for`, then
// closed: SOCKS5 listeners give up on a client that greeted and said
// nothing more after a few seconds. A kept connection the listener closed
// meanwhile is replaced by a new one before the request is given up.
//
// It also keeps the connections of finished exchanges with origins, so the
// next request to the same host and port through the same listener goes on
// one of them without a new SOCKS5 connection: at most `per_origin` for one
// origin and `total` in all, each closed once it has been idle for `idle`.
struct OriginPoolBounds {
    std::size_t per_origin = 8;
    std::size_t total = 32;
    // Shorter than the idle limits of common origins, so a kept connection
    // rarely turns out closed by its origin just as a request goes on it.
    std::chrono::milliseconds idle{2000};
};

// A connection through the SOCKS5 listener to its target, and the target's
// first bytes where they came in the same read as the listener's reply:
// they come before anything read from the stream.
struct Socks5Tunnel {
    platform::TcpStream stream;
    std::string first_bytes;
};

class Socks5Dialer {
public:
    // `next_limit` bounds the connect of each connection opened ahead, and
    // how long a request waits for one on its way before it opens its own.
    explicit Socks5Dialer(std::chrono::milliseconds keep_for = std::chrono::seconds(2),
                          OriginPoolBounds pool = OriginPoolBounds{},
                          std::chrono::milliseconds next_limit = std::chrono::milliseconds(200));
    Socks5Dialer(const Socks5Dialer&) = delete;
    Socks5Dialer& operator=(const Socks5Dialer&) = delete;
    // Closes the connections kept ready.
    ~Socks5Dialer();

    // Through the SOCKS5 listener at `upstream` to `host`:`port`; `timeout`
    // bounds the connect and each handshake read. A kept connection to
    // another address is closed, not used.
    platform::Result<Socks5Tunnel> connect(const platform::SocketAddress& upstream, std::string_view host,
                                           std::uint16_t port, std::chrono::milliseconds timeout);

    // While held, connect() dials nothing and fails at once, and no
    // connection is kept ready: the tunnel is down, and whatever listens at
    // its address now is not the tunnel. Holding closes the kept ones, and
    // answers once every dial begun before it has connected or failed, so
    // the caller may then let the tunnel's port go; a connection a dial
    // opened across the hold is closed, not used or kept.
    void hold();
    void release_hold();

    // Greeted connections kept ready now.
    std::size_t kept() const;
    // Requests waiting now for a connection being opened ahead of them.
    std::size_t waiting() const;

    // Counts holds and forget_kept() calls: a connection obtained under an
    // earlier count is not kept.
    std::uint64_t epoch() const;
    // A connection to `host`:`port` through `upstream` kept from an earlier
    // exchange, that has neither closed nor sent anything since; nothing
    // while held.
    std::optional<platform::TcpStream> take_origin(const platform::SocketAddress& upstream, std::string_view host,
                                                   std::uint16_t port);
    // Keeps a connection whose exchange ended cleanly, unless the dialer was
    // held or told to forget since `epoch`. Past the bounds the oldest kept
    // one goes.
    void keep_origin(platform::TcpStream stream, const platform::SocketAddress& upstream, std::string_view host,
                     std::uint16_t port, std::uint64_t epoch);
    // Closes every connection kept, greeted and to origins alike: the
    // upstream changed.
    void forget_kept();
    // Connections to origins kept now.
    std::size_t kept_origins() const;

    struct State;

private:
    friend void before_waking_for_next_for_testing(Socks5Dialer& dialer, std::function<void()> step);
    std::shared_ptr<State> state_;
};

// Through `dialer` where there is one, else on a connection of its own as
// socks5_connect opens it.
platform::Result<Socks5Tunnel> dial_socks5(Socks5Dialer* dialer, const platform::SocketAddress& upstream,
                                           std::string_view host, std::uint16_t port,
                                           std::chrono::milliseconds timeout);

} // namespace socks5
