#include "http_bridge/http_message.hpp"

#include "http_bridge/host_port.hpp"
#include "http_bridge/proxy_listener.hpp"
#include "http_bridge/tunnel_relay.hpp"
#include "platform/text.hpp"
#include "socks5/socks5_dialer.hpp"

namespace http_bridge {

using namespace http_steps;

namespace {

// After an early reply: the client's further input is read and dropped
// until it closes (bounded), so closing never resets the connection under
// the reply before the client has read it.
void close_after_reply(platform::TcpStream& client) {
    client.shutdown_write();
    std::array<char, kBufferSize> scratch;
    for (std::size_t dropped = 0; dropped < (1u << 20);) {
        auto n = client.read_some(scratch);
        if (!n || *n == 0) return;
        dropped += *n;
    }
}

// An early status reply, then the close.
void refuse(platform::TcpStream& client, int code, std::string_view reason) {
    (void)write_status_reply(client, code, reason);
    close_after_reply(client);
}

platform::Result<socks5::Socks5Tunnel> open_upstream(const platform::SocketAddress& upstream,
                                                     const HttpProxyRules& rules, std::string_view host,
                                                     std::uint16_t port) {
    return socks5::dial_socks5(rules.dialer.get(), upstream, host, port, rules.connect_timeout);
}

void reply_unreachable(platform::TcpStream& client, const HttpProxyRules& rules) {
    if (rules.blocked_page) (void)write_blocked_page(client);
    else (void)write_status_reply(client, 502, "Bad Gateway");
    close_after_reply(client);
}

// Methods a request may be sent again for, unasked, when a kept connection
// turns out closed before its answer: they change nothing at the origin.
bool repeatable_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// A bodiless request on a connection kept from an earlier exchange with
// the same origin, or a new one; after a framed answer its connection is
// kept for the next request there. A kept connection that the origin
// closed before a byte of the answer came is given up, and the request
// goes once more on a new one.
void serve_on_kept_connection(platform::TcpStream& client, BufferedReader& reader,
                              const platform::SocketAddress& upstream, const HttpProxyRules& rules,
                              const HttpTarget& uri, std::string_view head, bool head_request) {
    socks5::Socks5Dialer& dialer = *rules.dialer;
    const auto epoch = dialer.epoch();
    platform::TcpStream origin;
    std::string first_bytes;
    auto kept = dialer.take_origin(upstream, uri.host, uri.port);
    bool reused = kept.has_value();
    if (kept) {
        origin = std::move(*kept);
    } else {
        auto opened = open_upstream(upstream, rules, uri.host, uri.port);
        if (!opened) {
            reply_unreachable(client, rules);
            return;
        }
        origin = std::move(opened->stream);
        first_bytes = std::move(opened->first_bytes);
    }
    WatchedOrigin watched(origin, client, reader, rules.keepalive, std::move(first_bytes));
    for (;;) {
        const bool sent = origin.write_all(head).ok();
        const AnswerEnd end = sent ? carry_framed_answer(watched, client, head_request) : AnswerEnd::failed_unanswered;
        const bool unanswered = end == AnswerEnd::closed_unanswered || end == AnswerEnd::failed_unanswered;
        if (unanswered && reused && watched.client_still_sending()) {
            reused = false;
            auto opened = open_upstream(upstream, rules, uri.host, uri.port);
            if (!opened) {
                reply_unreachable(client, rules);
                return;
            }
            origin = std::move(opened->stream);
            watched.start_over(std::move(opened->first_bytes));
            continue;
        }
        if (end == AnswerEnd::failed || end == AnswerEnd::failed_unanswered) {
            client.shutdown_both();
            origin.shutdown_both();
            return;
        }
        // The answer is whole: its connection is kept, or closed on return,
        // and the client's end need not reach it.
        watched.let_origin_go();
        if (end == AnswerEnd::reusable && watched.client_still_sending())
            dialer.keep_origin(std::move(origin), upstream, uri.host, uri.port, epoch);
        // Kept first, so a client that goes on at once to its next request
        // finds the connection there.
        client.shutdown_write();
        if (!watched.drain()) client.shutdown_both();
        return;
    }
}

constexpr std::string_view kBlockedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Blocked by Corbellane</title>"
    "<style>body{background:#0a0a0b;color:#f2f2f3;font:16px/1.6 system-ui,sans-serif;display:grid;place-items:center;"
    "height:100vh;margin:0}main{max-width:30rem;padding:2rem}h1{font-size:1.35rem;margin:0 0 .75rem}p{color:#a1a4ad;"
    "margin:0 0 .75rem}b{color:#4ade80}</style>"
    "<main><h1>Traffic is blocked, not broken</h1>"
    "<p>Corbellane could not reach the tunnel, so this request was <b>held rather than sent in the clear</b>.</p>"
    "<p>The search for a working route is still running in the background, and this page will stop appearing as soon "
    "as one is found.</p>"
    "<p>To go back to an ordinary connection, open Corbellane and disconnect.</p>"
    "</main>";

} // namespace

platform::Result<void> write_status_reply(platform::TcpStream& stream, int code, std::string_view reason) {
    std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return stream.write_all(reply);
}

std::string_view blocked_page_html() { return kBlockedPage; }

platform::Result<void> write_blocked_page(platform::TcpStream& stream) {
    std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(kBlockedPage.size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    reply.append(kBlockedPage);
    return stream.write_all(reply);
}

namespace {

// A request head as read: its line, the method and target named on it, and
// the header lines.
struct RequestHead {
    std::string request_line;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
};

// A line that came whole: the input ended, or the listener closed the
// client for a newer one, before a line that is not.
bool whole_line(std::string_view line) { return !line.empty() && line.back() == '\n'; }

// The request line and the header lines up to the blank line. A head too
// long, without a method and a target, or that may be read two ways is
// refused; nothing when the client was refused or is gone. A head whose
// blank line never came is no request: the client is closed unanswered and
// nothing of it goes anywhere.
std::optional<RequestHead> read_request_head(platform::TcpStream& client, BufferedReader& reader) {
    RequestHead head;
    auto first = read_request_line(reader, head.request_line, kHeadLimit + 1);
    if (!first || *first == 0) return std::nullopt;
    std::size_t total = *first;
    if (total > kHeadLimit) {
        refuse(client, 431, "Request Header Fields Too Large");
        return std::nullopt;
    }
    if (!whole_line(head.request_line)) return std::nullopt;
    auto fields = split_whitespace(head.request_line);
    if (fields.size() < 2) {
        refuse(client, 400, "Bad Request");
        return std::nullopt;
    }
    head.method = std::string(fields[0]);
    head.target = std::string(fields[1]);

    for (;;) {
        std::string line;
        auto n = read_request_line(reader, line, kHeadLimit - total + 1);
        if (!n) return std::nullopt;
        total += *n;
        if (total > kHeadLimit) {
            refuse(client, 431, "Request Header Fields Too Large");
            return std::nullopt;
        }
        if (!whole_line(line)) return std::nullopt;
        if (is_blank_line(line)) break;
        head.headers.push_back(std::move(line));
    }
    if (ambiguous_head(head.request_line, head.headers)) {
        refuse(client, 400, "Bad Request");
        return std::nullopt;
    }
    return head;
}

// A CONNECT tunnel to `target`, carried by the rules' relay or else on this
// thread.
void serve_connect(platform::TcpStream& client, BufferedReader& reader, const platform::SocketAddress& upstream,
                   const HttpProxyRules& rules, std::string_view target) {
    auto split = parse_host_port(target, 443);
    if (!split || has_control_character(split->first)) {
        refuse(client, 400, "Bad Request");
        return;
    }
    auto tunnel = open_upstream(upstream, rules, split->first, split->second);
    if (!tunnel) {
        reply_unreachable(client, rules);
        return;
    }
    // The target's first bytes, come with the SOCKS5 reply, follow the
    // reply in the same write.
    if (!client.write_all("HTTP/1.1 200 Connection established\r\n\r\n" + tunnel->first_bytes)) return;
    // Bytes the client sent before it saw the reply (a TLS hello, say)
    // belong to the tunnel.
    std::string early = reader.take_buffered();
    if (!early.empty() && !tunnel->stream.write_all(early)) return;
    if (rules.relay) rules.relay->carry(std::move(client), std::move(tunnel->stream), rules.keepalive);
    else relay_both_ways(std::move(client), std::move(tunnel->stream), rules.keepalive);
}

// The head sent on to the origin: the path alone as the target, without
// the proxy's own lines and the client's connection options.
std::string origin_head(const RequestHead& request, const HttpTarget& uri, const BodyFraming& framing, bool keepable) {
    std::string head = request.method + " " + uri.path + " HTTP/1.1\r\n";
    for (const auto& line : request.headers) {
        if (proxy_header(line)) continue;
        // The client's connection options are its own with the bridge.
        if (starts_with_lower(line, "connection:")) continue;
        // A chunked body is framed by its chunks alone.
        if (framing.kind == BodyFraming::Kind::chunked && is_field(line, "content-length")) continue;
        head += line;
    }
    // A connection that is not kept: the origin is told to close after it.
    if (!keepable) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// One plain request forwarded to the origin its absolute target names.
void serve_plain(platform::TcpStream& client, BufferedReader& reader, const platform::SocketAddress& upstream,
                 const HttpProxyRules& rules, const RequestHead& request) {
    const std::string& method = request.method;
    const std::vector<std::string>& headers = request.headers;
    auto uri = parse_absolute_http_uri(request.target);
    if (!uri || has_control_character(uri->host)) {
        refuse(client, 400, "Bad Request");
        return;
    }
    auto framing = request_framing(headers);
    if (!framing) {
        refuse(client, 400, "Bad Request");
        return;
    }
    // A bodiless request that may be sent again goes on a connection the
    // bridge keeps; any other is the only one on its connection.
    const bool keepable =
        rules.dialer && framing->kind == BodyFraming::Kind::none && repeatable_method(method) &&
        std::none_of(headers.begin(), headers.end(), [](const auto& line) { return is_field(line, "upgrade"); });
    const std::string head = origin_head(request, *uri, *framing, keepable);
    if (keepable) {
        serve_on_kept_connection(client, reader, upstream, rules, *uri, head, method == "HEAD");
        return;
    }
    auto origin = open_upstream(upstream, rules, uri->host, uri->port);
    if (!origin) {
        reply_unreachable(client, rules);
        return;
    }
    if (!origin->stream.write_all(head)) return;
    platform::TcpStream origin_stream = std::move(origin->stream);
    if (framing->kind == BodyFraming::Kind::none) {
        // Nothing to send after the head: one thread carries the answer and
        // watches the client meanwhile.
        WatchedOrigin watched(origin_stream, client, reader, rules.keepalive, std::move(origin->first_bytes));
        if (!copy_answer_closing(watched, client) || !watched.drain()) {
            client.shutdown_both();
            origin_stream.shutdown_both();
        }
        return;
    }
    relay_with(
        client, origin_stream, rules.keepalive,
        [&] { return forward_body_then_drain(reader, origin_stream, *framing); },
        [&, answer = BufferedReader(origin_stream, origin->first_bytes)]() mutable {
            return copy_answer_closing(answer, client);
        });
}

} // namespace

void serve_http_client(platform::TcpStream& client, BufferedReader& reader, const platform::SocketAddress& upstream,
                       const HttpProxyRules& rules, AdmissionTicket& ticket) {
    auto request = read_request_head(client, reader);
    if (!request) return;
    if (rules.admit && !rules.admit(request->headers)) {
        (void)client.write_all(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Corbellane\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        close_after_reply(client);
        return;
    }
    client.set_read_deadline(std::nullopt);
    ticket.admit();
    if (platform::ascii_iequals(request->method, "CONNECT"))
        serve_connect(client, reader, upstream, rules, request->target);
    else serve_plain(client, reader, upstream, rules, *request);
}

} // namespace http_bridge
