#pragma once
// The steps of a SOCKS5 client's handshake (no authentication, CONNECT to a
// host named as text), for socks5_connect and the dialer that runs them a
// step ahead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace socks5::socks5_steps {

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
// The longest reply to a request: a host name of 255 bytes.
inline constexpr std::size_t kLongestReply = 4 + 1 + kLongestHost + 2;
// The reply to the request; then reads wait for ever. With `beyond`, each
// read takes what has come, so a reply that came whole costs one read, and
// the target's bytes that came with it are left in `beyond`; without it,
// nothing past the reply's last byte is read.
ReplyEnd read_request_reply(platform::TcpStream& stream, platform::Result<void>& failure, std::string* beyond);

} // namespace socks5::socks5_steps

namespace socks5 {
class Socks5Dialer;
// Runs `step` in a request's thread once it has asked for the next
// connection, just before it wakes the dialer's thread for it.
void before_waking_for_next_for_testing(Socks5Dialer& dialer, std::function<void()> step);
} // namespace socks5
