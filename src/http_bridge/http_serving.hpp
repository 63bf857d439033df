#pragma once
// Serving one HTTP proxy client, shared by the local bridge and the LAN
// share: the buffered reading of a client, the replies, forwarding one
// request, and the two-way relay.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace platform {
class SplicePipe;
}
namespace socks5 {
class Socks5Dialer;
}

namespace http_bridge {

class AdmissionTicket;
class TunnelRelay;

// Request line and header lines together may hold this many bytes.
inline constexpr std::size_t kHeadLimit = 32768;

// Reads a stream through an 8192-byte buffer, had once it is first read.
// Bytes already taken off the socket (the LAN share's first byte, an origin's
// first bytes come with the SOCKS5 reply) can be handed in first.
class BufferedReader {
public:
    explicit BufferedReader(platform::TcpStream& stream, std::string_view already_read = {});

    // Bytes up to and including the next "\n" (or to end of input), at most
    // `max_bytes`, appended to `line`; answers the count, 0 at end of input.
    platform::Result<std::size_t> read_line(std::string& line, std::size_t max_bytes);
    // What is held beyond what was read; `take` empties the buffer.
    std::string_view buffered() const { return {buffer_.data() + start_, end_ - start_}; }
    std::string take_buffered();
    // Up to `max` bytes: from the buffer first, else one read of the socket.
    platform::Result<std::size_t> read_some(char* into, std::size_t max);
    platform::Result<std::size_t> read_some(std::span<char> into) { return read_some(into.data(), into.size()); }
    // What the stream has, into the pipe. Only for a reader whose buffer is
    // empty: after a read that filled a larger buffer than its own.
    platform::Result<std::size_t> take_into(platform::SplicePipe& pipe);
    // Exactly `count` bytes, the buffer filled by one read of whatever has
    // come each time it runs dry, so a message that arrived whole costs one
    // read however many fields it has. An early end is a failure.
    platform::Result<void> read_exact(char* into, std::size_t count);

private:
    platform::Result<std::size_t> fill();
    platform::TcpStream& stream_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// One line as `BufferedReader::read_line`, which must be valid UTF-8 text
// (else a failure). A read failure, the read timeout included, is a failure.
platform::Result<std::size_t> read_request_line(BufferedReader& reader, std::string& line,
                                                std::size_t max_bytes = kHeadLimit + 1);

// "HTTP/1.1 {code} {reason}" with an empty body and "Connection: close".
platform::Result<void> write_status_reply(platform::TcpStream& stream, int code, std::string_view reason);
// The 502 reply with the page that says traffic is held while the tunnel is down.
platform::Result<void> write_blocked_page(platform::TcpStream& stream);
std::string_view blocked_page_html();

struct HttpTarget {
    std::string host;
    std::uint16_t port = 80;
    std::string path; // "/" at least
};
// "http://host[:port][/path]" (the scheme all lower or all upper case).
std::optional<HttpTarget> parse_absolute_http_uri(std::string_view target);

// TCP keepalive on a relay's legs, so a peer that vanished without closing
// is found; there is no idle timeout.
struct Keepalive {
    std::chrono::milliseconds idle{60000};
    std::chrono::milliseconds interval{10000};
    int probes = 6;
};

// Relays both ways until both directions end, then closes both. A direction
// that fails (a peer vanished) ends the other one too. `keepalive` is set on
// the upstream leg; a client accepted by the listeners has it already (see
// TcpListener::set_accepted_options).
void relay_both_ways(platform::TcpStream client, platform::TcpStream upstream,
                     std::optional<Keepalive> keepalive = std::nullopt);

// What differs between the bridge and the LAN share.
struct HttpProxyRules {
    std::chrono::milliseconds connect_timeout{30000};
    Keepalive keepalive;
    // The blocked page when the tunnel cannot be reached; else a bare 502.
    bool blocked_page = true;
    // Given the header lines as received; false answers 407. Empty: everyone.
    std::function<bool(const std::vector<std::string>& header_lines)> admit;
    // Carries CONNECT tunnels; empty: each is relayed on its client's thread.
    std::shared_ptr<TunnelRelay> relay;
    // Opens the upstream connections; empty: each one is opened afresh.
    std::shared_ptr<socks5::Socks5Dialer> dialer;
};

// Serves one client whose head deadline is set, read through `reader`: one
// request head, then a CONNECT tunnel or one forwarded plain request. Once
// the head is read and signed in, the deadline is lifted and the ticket
// given up. The client is closed when this returns; failures reach it only
// as a status reply or a close.
void serve_http_client(platform::TcpStream& client, BufferedReader& reader, const platform::SocketAddress& upstream,
                       const HttpProxyRules& rules, AdmissionTicket& ticket);

} // namespace http_bridge
