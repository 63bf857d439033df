#pragma once
// The steps of serving one HTTP proxy client, shared by the local bridge and
// the LAN share: reading the head, the replies, forwarding one request and
// the two-way relay.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace socks5 {
class Socks5Dialer;
}

namespace http_bridge {

class TunnelRelay;

// Request line and header lines together may hold this many bytes.
inline constexpr std::size_t kHeadLimit = 32768;

// Reads a client through an 8192-byte buffer. Bytes already taken off the
// socket (the LAN share's first byte) can be handed in first.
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

// Clients of one listener still sending their head or their SOCKS5
// greeting, sign-in and request may be this many at once. Admitted ones are
// never counted.
inline constexpr std::size_t kUnadmittedBound = 256;
// Of them, a listener on the network keeps this many for one address, so one
// host cannot take every place.
inline constexpr std::size_t kUnadmittedPerAddress = 16;

// How many of a listener's clients may be not yet admitted at once: in all,
// and from one source address (0: no bound of its own, as on loopback where
// every client has the same address). A new client is never turned away for
// those waiting: past a bound, the one that has waited longest from its
// address (past the address's bound) or from the address holding the most
// (past the listener's) is closed. `crowded` hears of an address whose
// clients are closed so, once per burst; a burst ends once `quiet` passes
// with none of them closed.
struct UnadmittedBounds {
    std::size_t listener = kUnadmittedBound;
    std::size_t per_address = 0;
    std::chrono::milliseconds quiet{30000};
    std::function<void(const std::string& address)> crowded;
};

// The not yet admitted clients of one listener, in all and by address.
class Unadmitted;

// A client's place among its listener's not yet admitted ones, given up by
// admit() or when the ticket goes.
class AdmissionTicket {
public:
    AdmissionTicket() = default;
    AdmissionTicket(std::shared_ptr<Unadmitted> pending, std::string address, std::uint64_t id)
        : pending_(std::move(pending)), address_(std::move(address)), id_(id) {}
    AdmissionTicket(AdmissionTicket&& o) noexcept = default;
    AdmissionTicket& operator=(AdmissionTicket&& o) noexcept {
        if (this != &o) {
            admit();
            pending_ = std::move(o.pending_);
            address_ = std::move(o.address_);
            id_ = o.id_;
        }
        return *this;
    }
    ~AdmissionTicket() { admit(); }
    void admit();

private:
    std::shared_ptr<Unadmitted> pending_;
    std::string address_;
    std::uint64_t id_ = 0;
};

// Gives the ticket's place up when it goes: made first in a function that
// takes a client and its ticket, so the place goes before the client closes.
class PlaceGivenUpFirst {
public:
    explicit PlaceGivenUpFirst(AdmissionTicket& ticket) : ticket_(ticket) {}
    PlaceGivenUpFirst(const PlaceGivenUpFirst&) = delete;
    PlaceGivenUpFirst& operator=(const PlaceGivenUpFirst&) = delete;
    ~PlaceGivenUpFirst() { ticket_.admit(); }

private:
    AdmissionTicket& ticket_;
};

// The clients of a proxy listener, each served by `serve` on a thread of its
// own (the one that took it), until stop(). Past the bounds, waiting clients
// are closed to make room (see UnadmittedBounds).
class AcceptLoop {
public:
    using Serve = std::function<void(platform::TcpStream, AdmissionTicket)>;
    // The listener must outlive the loop's stop(); it is made non-blocking,
    // as only the loop takes its clients. Fails when no thread could be had.
    static platform::Result<AcceptLoop> start(platform::TcpListener& listener, Serve serve,
                                              UnadmittedBounds bounds = UnadmittedBounds{});
    AcceptLoop(AcceptLoop&&) noexcept = default;
    AcceptLoop& operator=(AcceptLoop&& other) noexcept;
    ~AcceptLoop() { stop(); }

    // Stops taking clients: wakes the listener for good and returns once no
    // thread is left waiting for clients. Clients being served go on. Does nothing the
    // second time.
    void stop();

    struct State;

private:
    explicit AcceptLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The request line's fields between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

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
