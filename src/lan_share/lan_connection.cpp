#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "http_bridge/http_proxy.hpp"
#include "http_bridge/socks5.hpp"
#include "lan_share/lan_share_internal.hpp"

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

bool read_bytes(TcpStream& client, std::string& into, std::size_t count) {
    into.assign(count, '\0');
    return client.read_exact(into).ok();
}

bool read_byte(TcpStream& client, unsigned char& byte) {
    char c = 0;
    if (!client.read_exact(std::span<char>(&c, 1))) return false;
    byte = static_cast<unsigned char>(c);
    return true;
}

// RFC 1929: a version byte 1, then the length-prefixed user name and password.
bool socks5_user_pass_auth(TcpStream& client, const LanCredentials& credentials) {
    unsigned char version = 0;
    unsigned char length = 0;
    std::string username;
    std::string password;
    if (!read_byte(client, version)) return false;
    if (version != 1) {
        (void)client.write_all(std::string_view("\x01\x01", 2));
        return false;
    }
    if (!read_byte(client, length) || !read_bytes(client, username, length)) return false;
    if (!read_byte(client, length) || !read_bytes(client, password, length)) return false;
    // Both compared, whatever the first gave.
    const bool user_ok = same_secret(username, credentials.username);
    const bool password_ok = same_secret(password, credentials.password);
    if (!(user_ok & password_ok)) {
        (void)client.write_all(std::string_view("\x01\x01", 2));
        return false;
    }
    return client.write_all(std::string_view("\x01\x00", 2)).ok();
}

void serve_socks5(TcpStream& client, const platform::SocketAddress& upstream,
                  const std::optional<LanCredentials>& credentials, const app::Timings& timings) {
    unsigned char count = 0;
    std::string methods;
    if (!read_byte(client, count) || !read_bytes(client, methods, count)) return;
    const char wanted = credentials ? 2 : 0;
    if (methods.find(wanted) == std::string::npos) {
        (void)client.write_all(std::string_view("\x05\xFF", 2));
        return;
    }
    if (!client.write_all(std::string("\x05") + wanted)) return;
    if (credentials && !socks5_user_pass_auth(client, *credentials)) return;

    std::string head;
    if (!read_bytes(client, head, 4)) return;
    if (head[1] != 1) {
        (void)client.write_all(reply_bytes(7));
        return;
    }
    std::string host;
    std::string raw;
    switch (static_cast<unsigned char>(head[3])) {
        case 1: {
            if (!read_bytes(client, raw, 4)) return;
            platform::SocketAddress a;
            std::copy(raw.begin(), raw.end(), a.ip.begin());
            host = a.ip_text();
            break;
        }
        case 3: {
            unsigned char length = 0;
            if (!read_byte(client, length) || !read_bytes(client, raw, length)) return;
            host = http_bridge::lossy_utf8(raw);
            break;
        }
        case 4: {
            if (!read_bytes(client, raw, 16)) return;
            platform::SocketAddress a;
            a.v6 = true;
            std::copy(raw.begin(), raw.end(), a.ip.begin());
            host = a.ip_text();
            break;
        }
        default: (void)client.write_all(reply_bytes(8)); return;
    }
    std::string port_bytes;
    if (!read_bytes(client, port_bytes, 2)) return;
    const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(port_bytes[0]) << 8) |
                                                 static_cast<unsigned char>(port_bytes[1]));
    auto target = http_bridge::socks5_connect(upstream, host, port, timings.proxy_upstream_connect_timeout);
    if (!target) {
        (void)client.write_all(reply_bytes(5));
        return;
    }
    if (!client.write_all(reply_bytes(0)) || !client.set_read_timeout(std::nullopt)) return;
    http_bridge::relay_both_ways(std::move(client), std::move(target).value());
}

// A header line "Proxy-Authorization: Basic {token}" whose token is the
// share's own user name and password.
bool signed_in(const std::vector<std::string>& header_lines, const std::string& expected_token) {
    bool found = false;
    for (const auto& line : header_lines) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = http_bridge::trim_whitespace(std::string_view(line).substr(0, colon));
        if (name.size() != 19) continue;
        std::string lower(name);
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower != "proxy-authorization") continue;
        auto value = http_bridge::trim_whitespace(std::string_view(line).substr(colon + 1));
        if (!value.starts_with("Basic ") && !value.starts_with("basic ")) continue;
        if (same_secret(http_bridge::trim_whitespace(value.substr(6)), expected_token)) found = true;
    }
    return found;
}

}  // namespace

platform::Result<std::optional<LanCredentials>> lan_credentials(const LanSettings& settings) {
    auto username = http_bridge::trim_whitespace(settings.username);
    auto password = http_bridge::trim_whitespace(settings.password);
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

void handle_lan_connection(TcpStream client, const platform::SocketAddress& upstream,
                           const std::optional<LanCredentials>& credentials, const app::Timings& timings) {
    if (!client.set_read_timeout(timings.proxy_client_read_timeout)) return;
    char first = 0;
    auto n = client.read_some(std::span<char>(&first, 1));
    if (!n || *n == 0) return;
    if (first == 5) {
        serve_socks5(client, upstream, credentials, timings);
        return;
    }
    http_bridge::HttpProxyRules rules;
    rules.connect_timeout = timings.proxy_upstream_connect_timeout;
    rules.blocked_page = false;
    if (credentials) {
        rules.admit = [token = base64(credentials->username + ":" + credentials->password)](
                          const std::vector<std::string>& lines) { return signed_in(lines, token); };
    }
    http_bridge::BufferedReader reader(client, std::string_view(&first, 1));
    http_bridge::serve_http_client(client, reader, upstream, rules);
}

}  // namespace lan_share
