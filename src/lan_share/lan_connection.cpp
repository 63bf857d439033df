#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "http_bridge/http_serving.hpp"
#include "http_bridge/proxy_listener.hpp"
#include "http_bridge/tunnel_relay.hpp"
#include "lan_share/lan_share_internal.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "socks5/socks5.hpp"
#include "socks5/socks5_dialer.hpp"

namespace lan_share {
namespace {

using platform::TcpStream;

std::string reply_bytes(int code) {
    std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    r[1] = static_cast<char>(code);
    return r;
}

std::string base64(std::string_view text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The SOCKS5 messages are read through a buffer: a message that came whole
// costs one read, not one per field.
bool read_bytes(http_bridge::BufferedReader& in, std::string& into, std::size_t count) {
    into.assign(count, '\0');
    return in.read_exact(into.data(), count).ok();
}

bool read_byte(http_bridge::BufferedReader& in, unsigned char& byte) {
    char c = 0;
    if (!in.read_exact(&c, 1)) return false;
    byte = static_cast<unsigned char>(c);
    return true;
}

std::string peer_ip(const TcpStream& client) {
    auto peer = client.peer_address();
    return peer ? peer->ip_text() : std::string();
}

// The sign-in's answer waits while the guard says so; the outcome is noted.
// A client closed for a newer one while it waits is judged no more, and its
// thread is free at once.
bool judge_sign_in(const LanClientRules& rules, const TcpStream& client, bool right) {
    const std::string address = peer_ip(client);
    if (client.shut_down_before(rules.guard->answer_time(address))) {
        rules.guard->given_up(address);
        return false;
    }
    if (right) rules.guard->succeeded(address);
    else rules.guard->failed(address);
    return right;
}

// RFC 1929: a version byte 1, then the length-prefixed user name and password.
bool socks5_user_pass_auth(TcpStream& client, http_bridge::BufferedReader& in, const LanClientRules& rules) {
    const LanCredentials& credentials = *rules.credentials;
    unsigned char version = 0;
    unsigned char length = 0;
    std::string username;
    std::string password;
    if (!read_byte(in, version)) return false;
    if (version != 1) {
        (void)client.write_all(std::string_view("\x01\x01", 2));
        return false;
    }
    if (!read_byte(in, length) || !read_bytes(in, username, length)) return false;
    if (!read_byte(in, length) || !read_bytes(in, password, length)) return false;
    // Both compared, whatever the first gave.
    const bool user_ok = same_secret(username, credentials.username);
    const bool password_ok = same_secret(password, credentials.password);
    if (!judge_sign_in(rules, client, user_ok & password_ok)) {
        (void)client.write_all(std::string_view("\x01\x01", 2));
        return false;
    }
    return client.write_all(std::string_view("\x01\x00", 2)).ok();
}

// `in` holds what the client sent after its first byte.
void serve_socks5(TcpStream& client, http_bridge::BufferedReader& in, http_bridge::AdmissionTicket& ticket,
                  const platform::SocketAddress& upstream, const LanClientRules& rules) {
    const auto& credentials = rules.credentials;
    const auto& timings = rules.timings;
    unsigned char count = 0;
    std::string methods;
    if (!read_byte(in, count) || !read_bytes(in, methods, count)) return;
    const char wanted = credentials ? 2 : 0;
    if (methods.find(wanted) == std::string::npos) {
        (void)client.write_all(std::string_view("\x05\xFF", 2));
        return;
    }
    if (!client.write_all(std::string("\x05") + wanted)) return;
    // A client waits for the answer before it goes on.
    if (in.buffered().empty()) client.wait_before_next_read();
    if (credentials) {
        if (!socks5_user_pass_auth(client, in, rules)) return;
        if (in.buffered().empty()) client.wait_before_next_read();
    }

    std::string head;
    if (!read_bytes(in, head, 4)) return;
    if (head[1] != 1) {
        (void)client.write_all(reply_bytes(7));
        return;
    }
    std::string host;
    std::string raw;
    switch (static_cast<unsigned char>(head[3])) {
        case 1: {
            if (!read_bytes(in, raw, 4)) return;
            platform::SocketAddress a;
            std::copy(raw.begin(), raw.end(), a.ip.begin());
            host = a.ip_text();
            break;
        }
        case 3: {
            unsigned char length = 0;
            if (!read_byte(in, length) || !read_bytes(in, raw, length)) return;
            host = platform::lossy_utf8(raw);
            break;
        }
        case 4: {
            if (!read_bytes(in, raw, 16)) return;
            platform::SocketAddress a;
            a.v6 = true;
            std::copy(raw.begin(), raw.end(), a.ip.begin());
            host = a.ip_text();
            break;
        }
        default:
            (void)client.write_all(reply_bytes(8));
            return;
    }
    std::string port_bytes;
    if (!read_bytes(in, port_bytes, 2)) return;
    const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(port_bytes[0]) << 8) |
                                                 static_cast<unsigned char>(port_bytes[1]));
    // Bytes the client sent before it saw the reply belong to the tunnel.
    const std::string early = in.take_buffered();
    client.set_read_deadline(std::nullopt);
    ticket.admit();
    auto target =
        socks5::dial_socks5(rules.dialer.get(), upstream, host, port, rules.timings.proxy_upstream_connect_timeout);
    if (!target) {
        (void)client.write_all(reply_bytes(5));
        return;
    }
    // The target's first bytes, come with the upstream's reply, follow ours
    // in the same write.
    if (!client.write_all(reply_bytes(0) + target->first_bytes)) return;
    if (!early.empty() && !target->stream.write_all(early)) return;
    const http_bridge::Keepalive keepalive{timings.proxy_keepalive_idle, timings.proxy_keepalive_interval};
    // Its first exchanges stay on this thread, as a plain request's do.
    if (rules.relay) rules.relay->carry_from_here(std::move(client), std::move(target->stream), keepalive);
    else http_bridge::relay_both_ways(std::move(client), std::move(target->stream), keepalive);
}

enum class HttpSignIn { none, wrong, right };

// A header line "Proxy-Authorization: Basic {token}" whose token is the
// share's own user name and password; a sign-in offered in any other form
// is a wrong one.
HttpSignIn http_sign_in(const std::vector<std::string>& header_lines, const std::string& expected_token) {
    bool offered = false;
    bool found = false;
    for (const auto& line : header_lines) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = platform::trim_white_space(std::string_view(line).substr(0, colon));
        if (!platform::ascii_iequals(name, "proxy-authorization")) continue;
        offered = true;
        auto value = platform::trim_white_space(std::string_view(line).substr(colon + 1));
        if (!value.starts_with("Basic ") && !value.starts_with("basic ")) continue;
        if (same_secret(platform::trim_white_space(value.substr(6)), expected_token)) found = true;
    }
    return found ? HttpSignIn::right : offered ? HttpSignIn::wrong : HttpSignIn::none;
}

} // namespace

platform::Result<std::optional<LanCredentials>> lan_credentials(const LanSettings& settings) {
    auto username = platform::trim_white_space(settings.username);
    auto password = platform::trim_white_space(settings.password);
    if (username.empty() && password.empty()) return std::optional<LanCredentials>();
    if (username.empty() || password.empty())
        return platform::fail(
            "a sign-in needs both a user name and a password: fill in both, or clear both to share without one");
    return std::optional<LanCredentials>(LanCredentials{std::string(username), std::string(password)});
}

bool same_secret(std::string_view a, std::string_view b) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> da{};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> db{};
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

void handle_lan_connection(TcpStream client, http_bridge::AdmissionTicket ticket,
                           const platform::SocketAddress& upstream, const LanClientRules& rules) {
    const http_bridge::PlaceGivenUpFirst place(ticket);
    const auto& timings = rules.timings;
    client.set_read_deadline(std::chrono::steady_clock::now() + timings.proxy_client_head_deadline);
    client.wait_before_next_read();
    // What has come, in one read: a SOCKS5 greeting, or the start of a head.
    std::array<char, 512> first;
    auto n = client.read_some(first);
    if (!n || *n == 0) return;
    if (first[0] == 5) {
        http_bridge::BufferedReader in(client, std::string_view(first.data() + 1, *n - 1));
        serve_socks5(client, in, ticket, upstream, rules);
        return;
    }
    http_bridge::HttpProxyRules http;
    http.connect_timeout = timings.proxy_upstream_connect_timeout;
    http.keepalive.idle = timings.proxy_keepalive_idle;
    http.keepalive.interval = timings.proxy_keepalive_interval;
    http.blocked_page = false;
    http.relay = rules.relay;
    http.dialer = rules.dialer;
    if (rules.credentials) {
        http.admit = [&rules, &client, token = base64(rules.credentials->username + ":" + rules.credentials->password)](
                         const std::vector<std::string>& lines) {
            auto sign_in = http_sign_in(lines, token);
            // A client that offers nothing is told to sign in; only an
            // offered sign-in counts for or against its address.
            if (sign_in == HttpSignIn::none) return false;
            return judge_sign_in(rules, client, sign_in == HttpSignIn::right);
        };
    }
    http_bridge::BufferedReader reader(client, std::string_view(first.data(), *n));
    http_bridge::serve_http_client(client, reader, upstream, http, ticket);
}

} // namespace lan_share
