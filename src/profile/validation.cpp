#include "profile/validation.hpp"

#include <initializer_list>

#include "platform/utf8.hpp"
#include "tls_options/text_forms.hpp"
#include "tls_options/tls_options.hpp"

namespace {

using platform::fail;
using Check = platform::Result<void>;

std::string with_label(std::string_view label, std::string_view rest) {
    std::string t(label);
    return t.append(rest);
}

Check check_choice(std::string_view label, const std::string& value, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (a == value) return {};
    return fail("unsupported " + std::string(label) + ": " + value);
}

// An unsigned decimal number: one optional '+', then digits only, fitting 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

Check check_number_or_range(std::string_view label, std::string_view value, std::uint64_t min, std::uint64_t max) {
    auto dash = value.find('-');
    if (dash != std::string_view::npos && value.find('-', dash + 1) != std::string_view::npos)
        return fail(with_label(label, " must be a number or range"));
    std::string_view pieces[2] = {value.substr(0, dash), {}};
    std::size_t count = 1;
    if (dash != std::string_view::npos) {
        pieces[1] = value.substr(dash + 1);
        count = 2;
    }
    std::uint64_t numbers[2] = {0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        auto n = plain_number(pieces[i]);
        if (!n) return fail(with_label(label, " must contain only positive numbers"));
        if (*n < min) return fail(with_label(label, " must be at least " + std::to_string(min)));
        if (*n > max) return fail(with_label(label, " must not exceed " + std::to_string(max)));
        numbers[i] = *n;
    }
    if (count == 2 && numbers[0] > numbers[1]) return fail(with_label(label, " range must be ascending"));
    return {};
}

bool is_set(const std::optional<std::string>& v) { return v && !platform::trim_white_space(*v).empty(); }

Check check_optional_endpoint(std::string_view label, const std::optional<std::string>& v) {
    if (!is_set(v) || is_ip_socket_address(platform::trim_white_space(*v))) return {};
    return fail(with_label(label, " must be a valid IP:port"));
}

Check check_text(std::string_view label, std::string_view text, std::size_t max) {
    if (text.size() > max) return fail(with_label(label, " is too long"));
    if (text.find('\0') != std::string_view::npos) return fail(with_label(label, " contains an invalid character"));
    return {};
}

Check check_rule_text(std::string_view label, const std::string& v) { return check_text(label, v, 64000); }

Check check_optional_text(std::string_view label, const std::optional<std::string>& v, std::size_t max) {
    if (!is_set(v)) return {};
    return check_text(label, platform::trim_white_space(*v), max);
}

} // namespace

platform::Result<void> validate_profile(const CoreProfile& p) {
    if (auto c = check_choice("protocol", p.protocol, {"wg", "mim", "wom", "gool", "masque"}); !c) return c;
    if (auto c = check_choice("MASQUE transport", p.masqueTransport, {"h2", "h3"}); !c) return c;
    if (auto c =
            check_choice("scan mode", p.scanMode, {"balanced", "thorough", "verified", "ironclad", "stealth", "turbo"});
        !c)
        return c;
    if (auto c = check_choice("IP family", p.ipFamily, {"both", "v4", "v6"}); !c) return c;
    if (auto c = check_choice("log level", p.logLevel, {"warn", "info", "error", "debug", "trace"}); !c) return c;
    if (auto c = check_choice("Noize profile", p.noize, {"off", "gfw", "light", "firewall", "balanced", "aggressive"});
        !c)
        return c;
    if (auto c = check_choice("performance profile", p.performanceProfile, {"low", "medium", "auto", "high"}); !c)
        return c;
    if (auto c = check_choice("endpoint mode", p.endpointMode, {"automatic", "custom-first", "custom-only"}); !c)
        return c;

    if (p.endpointMode != "automatic" && !is_set(p.peer)) return fail("pinning an endpoint requires a custom address");
    if (!is_ip_socket_address(p.socksAddress)) return fail("SOCKS address must be a valid IP:port");
    if (p.validateSecs < 1 || p.validateSecs > 120)
        return fail("validation deadline must be between 1 and 120 seconds");
    if (p.startupSecs < 5 || p.startupSecs > 300) return fail("startup deadline must be between 5 and 300 seconds");
    if (p.reconnectSecs > 120) return fail("reconnect delay must not exceed 120 seconds");
    if (p.keepaliveSecs > 300) return fail("WireGuard keepalive must be between 1 and 300 seconds");
    if (p.dns.empty() || p.dns.size() > 8) return fail("one to eight DNS resolvers are required");
    for (const auto& resolver : p.dns)
        if (!is_ip_address(resolver)) return fail("invalid DNS resolver: " + resolver);

    if (auto c = check_number_or_range("fragment size", p.fragmentSize, 1, 1500); !c) return c;
    if (auto c = check_number_or_range("fragment delay", p.fragmentDelay, 0, 10000); !c) return c;
    if (auto c = check_optional_endpoint("peer", p.peer); !c) return c;
    if (auto c = check_optional_endpoint("WireGuard peer", p.wgPeer); !c) return c;
    if (auto c = check_optional_endpoint("HTTP/2 peer", p.h2Peer); !c) return c;
    if (auto c = check_optional_text("ECH configuration", p.ech, 32768); !c) return c;
    if (auto c = check_optional_text("TLS groups", p.tlsGroups, 4096); !c) return c;
    if (auto c = check_optional_text("TLS 1.2 ciphers", p.tlsCiphers, 4096); !c) return c;
    if (auto c = check_optional_text("WARP registration address", p.enrollAddress, 4096); !c) return c;
    if (auto c = check_optional_text("ECH resolver", p.echResolver, 4096); !c) return c;
    if (auto c = check_optional_text("ECH key domain", p.echDomain, 253); !c) return c;
    if (auto c = validate_tls_options(p); !c) return c;
    if (auto c = check_rule_text("block rules", p.routeBlock); !c) return c;
    if (auto c = check_rule_text("direct rules", p.routeDirect); !c) return c;
    if (auto c = check_optional_text("routes file", p.routesFile, 4096); !c) return c;
    if (auto c = check_optional_text("team", p.team, 253); !c) return c;
    if (auto c = check_optional_text("Access client ID", p.accessClientId, 4096); !c) return c;
    if (auto c = check_optional_text("Access client secret", p.accessClientSecret, 4096); !c) return c;
    if (auto c = check_optional_text("Access email", p.accessEmail, 320); !c) return c;
    if (auto c = check_optional_text("Access token", p.accessToken, 32768); !c) return c;
    return {};
}
