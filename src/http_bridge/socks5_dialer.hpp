#pragma once
// SOCKS5 connections for a listener's clients, each one opened a step ahead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace http_bridge {

// What a held dialer's connect() fails with.
inline constexpr std::string_view kTrafficHeld = "traffic is held while the tunnel is down";

// Connects as socks5_connect does, but while a request waits for the
// listener's reply the next connection is opened and its greeting sent, so
// the next request finds the greeting answered and saves that round trip.
// A few such connections are kept ready, each for at most `keep_for`, then
// closed: SOCKS5 listeners give up on a client that greeted and said
// nothing more after a few seconds. A kept connection the listener closed
// meanwhile is replaced by a new one before the request is given up.
class Socks5Dialer {
public:
    explicit Socks5Dialer(std::chrono::milliseconds keep_for = std::chrono::seconds(2));
    Socks5Dialer(const Socks5Dialer&) = delete;
    Socks5Dialer& operator=(const Socks5Dialer&) = delete;
    // Closes the connections kept ready.
    ~Socks5Dialer();

    // Through the SOCKS5 listener at `upstream` to `host`:`port`; `timeout`
    // bounds the connect and each handshake read. A kept connection to
    // another address is closed, not used.
    platform::Result<platform::TcpStream> connect(const platform::SocketAddress& upstream, std::string_view host,
                                                  std::uint16_t port, std::chrono::milliseconds timeout);

    // While held, connect() dials nothing and fails at once, and no
    // connection is kept ready: the tunnel is down, and whatever listens at
    // its address now is not the tunnel. Holding closes the kept ones.
    void hold();
    void release_hold();

    // Greeted connections kept ready now.
    std::size_t kept() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace http_bridge
