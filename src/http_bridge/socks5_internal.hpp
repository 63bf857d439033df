#pragma once
// The steps of a SOCKS5 client's handshake (no authentication, CONNECT to a
// host named as text), for socks5_connect and the dialer that runs them a
// step ahead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace http_bridge::socks5_steps {

// Connects within `connect_timeout`, with no-delay on and each read
// bounded by `read_timeout`, and sends the greeting (no authentication
// offered).
platform::Result<platform::TcpStream> open_and_greet(const platform::SocketAddress& upstream,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds read_timeout);
// A host is named with one byte of length.
inline constexpr std::size_t kLongestHost = 255;
// Fails with "host is too long" past kLongestHost, sending nothing.
platform::Result<void> send_request(platform::TcpStream& stream, std::string_view host, std::uint16_t port);

// How reading one of the listener's replies ended: `closed_unanswered` when
// it closed the connection before a byte of the reply came, else `failed`;
// either way with the reason in `failure`.
enum class ReplyEnd { replied, failed, closed_unanswered };
// The listener's answer to the greeting.
ReplyEnd read_method_reply(platform::TcpStream& stream, platform::Result<void>& failure);
// The reply to the request, up to its last byte; then reads wait for ever.
ReplyEnd read_request_reply(platform::TcpStream& stream, platform::Result<void>& failure);

}  // namespace http_bridge::socks5_steps
