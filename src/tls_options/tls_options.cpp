/*
 * Checks the optional text fields by form and turns them into command-line arguments. Both sides
 * read the fields through trimmed(), so a blank field counts as not set. Validation stops at the
 * first failure, and an ECH setting of "off" ends it early because the argument builder then
 * ignores the other ECH fields. The builder tests no forms itself and relies on validation having
 * passed. The remaining functions prepare a child's environment, decide whether the core must
 * check the options too, and read its JSON reply.
 */
#include "tls_options/tls_options.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "tls_options/text_forms.hpp"
#include "tls_options/url_internal.hpp"

namespace {

using platform::fail;

// The trimmed text of an optional field; empty when the field is not set.
std::string_view trimmed(const std::optional<std::string>& field) {
    // The view points into the field's own string, so it must not outlive the TlsFields it came
    // from.
    return field ? platform::trim_white_space(*field) : std::string_view{};
}

bool equals_off(std::string_view s) { return platform::ascii_iequals(s, "off"); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string_view unbracket(std::string_view host) {
    // Brackets are dropped only as a pair; "[::1" comes back unchanged and then fails the address
    // test.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// A character below U+0020 or from U+007F to U+009F (U+0080..U+009F are the
// two-byte sequences C2 80..C2 9F).
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0085 arrives as C2 85 and is caught, while the no-break space, C2 A0, passes.
        if (c == 0xc2 && i + 1 < s.size()) {
            auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

platform::Result<void> check_enroll_address(std::string_view t) {
    // Bare addresses are accepted before any URL parsing, because parse_url would cut 2001:db8::1
    // at its last colon and take the 1 for a port.
    if (is_ip_address(t)) return {};
    const auto url = parse_url("https://" + std::string(t));
    // An absent port differs from 0u, so just an explicit :0 fails that test. The last two tests
    // look at the typed text because parsing hides the difference: "host" and "host/" both give
    // the path "/", and "host:" gives no port.
    bool ok = url && !url->has_credentials && !url->has_query && !url->has_fragment && url->path == "/" &&
              url->port != 0u && url->host && !url->host->empty() &&
              (is_ip_address(unbracket(*url->host)) || is_host_name(*url->host)) && !contains(t, "/") &&
              t.back() != ':';
    if (ok) return {};
    return fail("WARP registration address must be a host/IP with an optional port (default 443)");
}

platform::Result<void> check_doh_overrides(std::string_view overrides) {
    bool seen_sni = false;
    bool seen_address = false;
    std::size_t start = 0;
    while (true) {
        auto at = overrides.find('@', start);
        std::string_view piece =
            overrides.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) return fail("ECH DoH overrides use @address=host and @sni=name");
        std::string_view key = piece.substr(0, eq);
        std::string_view value = piece.substr(eq + 1);
        bool valid;
        if (key == "sni") {
            // The flag is read before it is set, so the first sni passes this test and a second
            // one fails.
            valid = !seen_sni && is_host_name(value);
            seen_sni = true;
        } else if (key == "address") {
            valid = !seen_address && (is_host_name(value) || is_ip_address(unbracket(value)));
            seen_address = true;
        } else {
            valid = false;
        }
        if (!valid) return fail("Invalid ECH DoH address/SNI override");
        if (at == std::string_view::npos) return {};
        start = at + 1;
    }
}

platform::Result<void> check_ech_resolver(std::string_view r) {
    auto at = r.find('@');
    std::string_view first = r.substr(0, at);
    const auto url = parse_url(first);
    if (!url) return fail("ECH resolver must use udp://, tcp:// or https://");
    bool https = url->scheme == "https";
    bool plain = url->scheme == "udp" || url->scheme == "tcp";
    if (!(https || plain) || !url->host || url->host->empty() || url->has_credentials || url->has_fragment ||
        url->port == 0u)
        return fail("ECH resolver must be a valid udp://IP, tcp://IP or https:// DoH URL");
    if (plain) {
        if (!is_ip_address(unbracket(*url->host)) || !(url->path.empty() || url->path == "/") || url->has_query ||
            at != std::string_view::npos)
            return fail("UDP/TCP ECH resolvers require a numeric IP and optional port; DoH can use a hostname");
        return {};
    }
    if (at == std::string_view::npos) return {};
    return check_doh_overrides(r.substr(at + 1));
}

} // namespace

bool is_host_name(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        std::string_view label =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty test has to come first, since front() and back() need a character. It also
        // refuses a..b and a leading dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

platform::Result<void> validate_tls_options(const TlsFields& p) {
    // These fields are tested untrimmed, so a newline at either end is refused instead of being
    // dropped unnoticed. The test also covers the ECH fields when ECH is off.
    const std::pair<const std::optional<std::string>*, const char*> controlled[] = {
        {&p.tlsGroups, "TLS groups"},  {&p.tlsCiphers, "TLS 1.2 ciphers"},
        {&p.ech, "ECH configuration"}, {&p.echResolver, "ECH resolver"},
        {&p.echDomain, "ECH domain"},  {&p.enrollAddress, "WARP registration address"},
    };
    for (const auto& [field, label] : controlled)
        if (*field && has_control_character(**field))
            return fail(std::string(label) + " must not contain control characters");

    const std::pair<const std::optional<std::string>*, const char*> listed[] = {{&p.tlsGroups, "TLS groups"},
                                                                                {&p.tlsCiphers, "TLS 1.2 ciphers"}};
    // Only the separator is checked here, not whether the listed names exist.
    for (const auto& [field, label] : listed)
        if (*field && contains(**field, ","))
            return fail(std::string(label) + " use ':' as the separator, for example X25519:P-256");

    // This stands before the ECH checks because their early return for "off" would skip it.
    if (auto t = trimmed(p.enrollAddress); !t.empty())
        if (auto s = check_enroll_address(t); !s) return s;

    std::string_view e = trimmed(p.ech);
    if (contains(e, "://"))
        return fail(
            "ECH configuration expects auto, off or a Base64 ECHConfigList. Put the resolver URL in ECH resolver.");
    // With ECH off, core_tls_args passes neither domain nor resolver, so leftover values in those
    // fields do not block the profile.
    if (equals_off(e)) return {};

    if (auto d = trimmed(p.echDomain); !d.empty() && (!is_host_name(d) || is_ip_address(d)))
        return fail("ECH key domain must be a domain name");

    if (auto r = trimmed(p.echResolver); !r.empty()) return check_ech_resolver(r);
    return {};
}

std::vector<std::string> core_tls_args(const TlsFields& p) {
    std::vector<std::string> args;
    std::string_view e = trimmed(p.ech);
    const bool off = equals_off(e);
    auto add = [&](std::string_view flag, std::string_view value) {
        args.emplace_back(flag);
        args.emplace_back(value);
    };
    if (off) {
        add("--ech", "off");
    } else {
        if (!e.empty()) add("--ech", e);
        std::string_view resolver = trimmed(p.echResolver);
        // With ech "auto" and no resolver, the built-in one is passed. With a resolver alone,
        // --ech-dns goes out without --ech. With both empty, neither flag appears.
        if (!e.empty() || !resolver.empty()) add("--ech-dns", resolver.empty() ? kBuiltInEchResolver : resolver);
        if (auto d = trimmed(p.echDomain); !d.empty()) add("--ech-domain", d);
    }
    if (auto g = trimmed(p.tlsGroups); !g.empty()) add("--tls-groups", g);
    if (auto c = trimmed(p.tlsCiphers); !c.empty()) add("--tls-ciphers", c);
    if (auto a = trimmed(p.enrollAddress); !a.empty()) add("--api-address", a);
    if (p.disableGrease) args.emplace_back("--disable-grease");
    return args;
}

void clear_tls_env_vars(platform::ProcessSpec& child) {
    for (auto name : kTlsEnvVars) {
        // Erasing drops a value already set for this child, and the removal entry covers one it
        // would inherit. A value put into set_env after this call stays.
        child.set_env.erase(std::string(name));
        child.remove_env.emplace_back(name);
    }
}

bool needs_option_check(const TlsFields& p) {
    std::string_view e = trimmed(p.ech);
    // A resolver, a key domain or disableGrease alone does not ask for the core's check.
    return !trimmed(p.tlsGroups).empty() || !trimmed(p.tlsCiphers).empty() || !trimmed(p.enrollAddress).empty() ||
           (!e.empty() && !equals_off(e));
}

platform::Result<void> read_option_check_reply(std::string_view output) {
    // The last argument turns parse exceptions off; bad input gives a discarded value, which has
    // to be tested before any other use.
    nlohmann::json reply = nlohmann::json::parse(output.begin(), output.end(), nullptr, false);
    if (reply.is_discarded())
        return fail("This core cannot validate the new settings; use the bundled Velcor 2.3 core");
    if (reply.is_object()) {
        auto ok = reply.find("ok");
        // The type is tested before get, which would throw on a mismatch. The string "true" is
        // therefore no success and falls through to the error text.
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return {};
        // A blank reason is no reason: the user gets the general one.
        auto error = reply.find("error");
        if (error != reply.end() && error->is_string() &&
            !platform::trim_white_space(error->get_ref<const std::string&>()).empty())
            return fail(error->get<std::string>());
    }
    return fail("Invalid TLS/ECH settings");
}
