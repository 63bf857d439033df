/*
 * Carries out the client side of a SOCKS5 handshake as separate steps that must run in order:
 * connect and greet, read the method reply, send the request, read its reply. `socks5_connect`
 * runs them back to back, while the dialer can greet ahead of time and do the rest once a request
 * comes. The reading steps return a `ReplyEnd` and leave the reason in `failure`, so a caller can
 * tell a connection closed before a reply's first byte from other failures.
 */
#include "socks5/socks5.hpp"

#include "socks5/socks5_internal.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace socks5 {
namespace socks5_steps {

// The method reply is still unread on the returned stream, so `read_method_reply` has to come
// next. The read timeout set here stays until `read_request_reply` clears it.
platform::Result<platform::TcpStream> open_and_greet(const platform::SocketAddress& upstream,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds read_timeout) {
    auto connected = platform::connect_tcp(upstream, connect_timeout);
    if (!connected) return std::move(connected).take_error();
    platform::TcpStream stream = std::move(connected).value();
    if (auto r = stream.set_read_timeout(read_timeout); !r) return std::move(r).take_error();
    if (auto r = stream.set_no_delay(); !r) return std::move(r).take_error();
    // Version 5, one method offered, method 0 (no authentication). The length is given because the
    // last byte is zero: a view of the bare literal would end after two bytes.
    if (auto r = stream.write_all(std::string_view("\x05\x01\x00", 3)); !r) return std::move(r).take_error();
    return stream;
}

namespace {

// Exactly `into.size()` bytes; `closed_unanswered` when the listener closed
// the connection before the first of them.
ReplyEnd read_first(platform::TcpStream& stream, std::span<char> into, platform::Result<void>& failure) {
    // One read on its own, since only a count of zero here means that nothing was answered. If one
    // byte of a two-byte reply comes, `read_exact` fetches the other, and an error by then is
    // `failed`.
    auto first = stream.read_some(into);
    if (!first) {
        failure = std::move(first).take_error();
        return ReplyEnd::failed;
    }
    if (*first == 0) {
        failure = platform::fail("the connection closed early");
        return ReplyEnd::closed_unanswered;
    }
    if (*first < into.size()) {
        if (auto r = stream.read_exact(into.subspan(*first)); !r) {
            failure = std::move(r);
            return ReplyEnd::failed;
        }
    }
    return ReplyEnd::replied;
}

} // namespace

ReplyEnd read_method_reply(platform::TcpStream& stream, platform::Result<void>& failure) {
    std::array<char, 2> reply{};
    if (auto end = read_first(stream, reply, failure); end != ReplyEnd::replied) return end;
    if (reply[0] != 5 || reply[1] != 0) {
        failure = platform::fail("the SOCKS5 listener refused an unauthenticated connection");
        return ReplyEnd::failed;
    }
    return ReplyEnd::replied;
}

platform::Result<void> send_request(platform::TcpStream& stream, std::string_view host, std::uint16_t port) {
    // The length travels in a single byte, so one above 255 would wrap and the listener would
    // misread where the host ends. Refused before anything is written.
    if (host.size() > kLongestHost) return platform::fail("host is too long");
    std::string request("\x05\x01\x00\x03", 4);
    request.push_back(static_cast<char>(host.size()));
    request.append(host);
    // The port goes high byte first: 443 is sent as 0x01, 0xbb.
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xff));
    return stream.write_all(request);
}

namespace {

// The whole reply's length once `got` holds enough of it to tell (its
// first five bytes), else nothing; a failure for a refusal or an address
// type it cannot have.
platform::Result<std::optional<std::size_t>> reply_length(std::span<const char> got) {
    // Looked at before the length, so a refusal is reported with its code even if the listener
    // sends only two bytes.
    if (got.size() >= 2 && got[1] != 0)
        return platform::fail("the tunnel refused the connection (SOCKS5 reply " +
                              std::to_string(static_cast<unsigned char>(got[1])) + ")");
    if (got.size() < 4) return std::optional<std::size_t>();
    switch (static_cast<unsigned char>(got[3])) {
        case 1:
            return std::optional<std::size_t>(4 + 4 + 2);
        case 4:
            return std::optional<std::size_t>(4 + 16 + 2);
        case 3:
            if (got.size() < 5) return std::optional<std::size_t>();
            // Header, length byte, name and port: a name of 11 bytes makes 18. Without the
            // unsigned cast, a length above 127 would turn negative where char is signed.
            return std::optional<std::size_t>(4 + 1 + static_cast<unsigned char>(got[4]) + 2u);
        default:
            return platform::fail("unknown SOCKS5 address type " + std::to_string(static_cast<unsigned char>(got[3])));
    }
}

} // namespace

ReplyEnd read_request_reply(platform::TcpStream& stream, platform::Result<void>& failure, std::string* beyond) {
    auto failed = [&](platform::Result<void> r) {
        failure = std::move(r);
        return ReplyEnd::failed;
    };
    // Room for the longest reply, a host name of 255 bytes, and as many of
    // the target's bytes again; a reply that came whole is then one read.
    std::array<char, 2 * kLongestReply> buffer{};
    std::size_t got = 0;
    std::size_t need = 5; // enough to know the whole reply's length
    for (;;) {
        // Without a place for bytes past the reply, none is read.
        const std::size_t room = beyond ? buffer.size() : need;
        // With no `beyond`, the first read asks for 5 bytes; an IPv4 reply then sets `need` to 10
        // and the next asks for the missing 5. The span is never empty, as an empty read would
        // pass for a close.
        auto n = stream.read_some(std::span<char>(buffer.data() + got, room - got));
        if (!n) return failed(std::move(n).take_error());
        if (*n == 0) {
            failure = platform::fail("the connection closed early");
            return got == 0 ? ReplyEnd::closed_unanswered : ReplyEnd::failed;
        }
        got += *n;
        auto length = reply_length(std::span<const char>(buffer.data(), got));
        if (!length) return failed(std::move(length).take_error());
        if (*length) need = **length;
        if (got >= need && *length) break;
    }
    // With `need` 10 and `got` 14, the last 4 bytes are the target's; the caller must use them
    // before reading on from the stream.
    if (beyond) beyond->assign(buffer.data() + need, got - need);
    if (auto r = stream.set_read_timeout(std::nullopt); !r) return failed(std::move(r));
    return ReplyEnd::replied;
}

} // namespace socks5_steps

platform::Result<platform::TcpStream> socks5_connect(const platform::SocketAddress& upstream, std::string_view host,
                                                     std::uint16_t port, std::chrono::milliseconds timeout) {
    using namespace socks5_steps;
    auto stream = open_and_greet(upstream, timeout, timeout);
    if (!stream) return stream;
    platform::Result<void> failure;
    auto end = read_method_reply(*stream, failure);
    if (end == ReplyEnd::replied) {
        if (auto r = send_request(*stream, host, port); !r) return std::move(r).take_error();
        // Null, so bytes the target sends early stay in the stream, the only thing returned here.
        end = read_request_reply(*stream, failure, nullptr);
    }
    if (end != ReplyEnd::replied) return std::move(failure).take_error();
    return stream;
}

} // namespace socks5
