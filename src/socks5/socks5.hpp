#pragma once
// The SOCKS5 client every connection of the program's own goes through.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace socks5 {

// Connects through the SOCKS5 listener at `upstream` (no authentication) to
// `host`:`port`, naming the host as text whatever it holds so the listener
// does every lookup. `timeout` bounds the connect and each handshake read.
// The stream comes back with no-delay on and no read timeout.
platform::Result<platform::TcpStream> socks5_connect(const platform::SocketAddress& upstream, std::string_view host,
                                                     std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace socks5
