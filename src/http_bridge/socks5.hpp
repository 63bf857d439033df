#pragma once
// The SOCKS5 client every connection of the program's own goes through, and
// the host-and-port reader of HTTP proxy targets.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace http_bridge {

// Connects through the SOCKS5 listener at `upstream` (no authentication) to
// `host`:`port`, naming the host as text whatever it holds so the listener
// does every lookup. `timeout` bounds the connect and each handshake read.
// The stream comes back with no-delay on and no read timeout.
platform::Result<platform::TcpStream> socks5_connect(const platform::SocketAddress& upstream, std::string_view host,
                                                     std::uint16_t port, std::chrono::milliseconds timeout);

// "host:port", "[v6]:port", or a host alone (then `default_port`); nothing
// when the port text is not a valid port or anything but ":port" follows "]".
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text, std::uint16_t default_port);

} // namespace http_bridge
