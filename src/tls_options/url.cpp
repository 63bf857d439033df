/*
 * Splits a URL into parts much as a browser does, answering nullopt when the scheme, host or port
 * is malformed. parse_url works from the left through scheme and authority, then cuts off the
 * fragment and the query, and what remains is the path. Hosts of special schemes are decoded,
 * lower-cased or converted to ASCII, and number-like ones are rewritten as dotted IPv4. Other
 * hosts are kept as written once their characters pass.
 */
#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "platform/percent_encoding.hpp"
#include "platform/text.hpp"
#include "tls_options/text_forms.hpp"
#include "tls_options/url_internal.hpp"

namespace {

using platform::hex_value;
using platform::percent_decode;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
using platform::ascii_lower;

std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80u;
    if (scheme == "https" || scheme == "wss") return 443u;
    if (scheme == "ftp") return 21u;
    return std::nullopt;
}

// These schemes get browser treatment: backslashes count as slashes, a host is required and an
// empty path becomes "/".
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// A '%' still there after decoding is refused, so %2541, which decodes to %41, is not decoded a
// second time.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f; }

// One part of a browser's IPv4 form: decimal, 0x hex or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    // A bare "0x" counts as zero.
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : part) {
        int d = hex_value(c);
        // The base test refuses digits that are valid hex but too large here, such as the 8 in 08.
        if (d < 0 || d >= base) return std::nullopt;
        n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Stopping here keeps n from wrapping on long input. The unread characters do not matter,
        // because parse_ipv4 refuses a value this large in any position.
        if (n > 0xffffffffULL) return n; // already too large for any part
    }
    return n;
}

// Decides whether a host must be an IPv4 address. A last label of digits or 0x hex commits it, so
// example.1 is refused by parse_ipv4 and not kept as a name.
bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    auto dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (hex_value(c) < 0) return false;
        return true;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    while (true) {
        auto dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        // A fifth part is refused before it could be written past the array.
        if (count == 4) return std::nullopt;
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        parts[count++] = *n;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (parts[i] > 255) return std::nullopt;
    // The last part fills all the bytes the earlier ones leave: four parts give a limit of 256,
    // two give 2^24, one gives 2^32. So 127.1 has the parts 127 and 1, and becomes 127.0.0.1.
    std::uint64_t limit = 1ULL << (8 * (5 - count));
    if (parts[count - 1] >= limit) return std::nullopt;
    std::uint64_t address = parts[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::optional<std::string> parse_host(std::string_view raw, bool special) {
    if (!raw.empty() && raw.front() == '[') {
        if (raw.size() < 2 || raw.back() != ']' || !is_ip_address(raw.substr(1, raw.size() - 2)) ||
            raw.substr(1, raw.size() - 2).find(':') == std::string_view::npos)
            return std::nullopt;
        return std::string(raw);
    }
    // An empty host passes here, so callers that need one must test for it.
    if (!special) {
        for (unsigned char c : raw)
            if (forbidden_host_char(c)) return std::nullopt;
        return std::string(raw);
    }
    if (raw.empty()) return std::nullopt;
    // Decoding comes before the character checks, so an encoded slash, %2F, is refused like a
    // plain one.
    std::string decoded = percent_decode(raw);
    bool ascii = true;
    for (unsigned char c : decoded) ascii = ascii && c < 0x80;
    std::string domain;
    if (ascii) {
        for (char c : decoded) domain.push_back(ascii_lower(c));
    } else {
        char* out = nullptr;
        // The library reads a C string and would stop at an embedded NUL, so text containing one
        // is refused even when the conversion succeeds. Nontransitional processing keeps ß
        // distinct: faß.de becomes xn--fa-hia.de, not fass.de.
        if (idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK ||
            decoded.find('\0') != std::string::npos) {
            // The buffer is released on this path too, since the conversion may have succeeded
            // before the NUL test failed; freeing null does nothing.
            std::free(out);
            return std::nullopt;
        }
        domain = out;
        std::free(out);
    }
    if (domain.empty()) return std::nullopt;
    for (unsigned char c : domain)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

} // namespace

std::optional<ParsedUrl> parse_url(std::string_view s) {
    ParsedUrl url;
    // Scheme.
    std::size_t i = 0;
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    for (char c : s.substr(0, i)) url.scheme.push_back(ascii_lower(c));
    std::string_view rest = s.substr(i + 1);
    const bool special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Authority: special schemes skip any run of slashes; others need "//".
    bool has_authority = false;
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // The last '@' ends the user information, so an earlier one belongs to it and not to the
        // host.
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            auto colon = userinfo.find(':');
            std::string_view user = userinfo.substr(0, colon);
            std::string_view pass = colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
            // An '@' with nothing before it, or just a colon, does not count as credentials.
            url.has_credentials = !user.empty() || !pass.empty();
            authority.remove_prefix(at + 1);
            if (authority.empty()) return std::nullopt;
        }
        // The port follows the last ':' outside brackets.
        std::string_view host_text = authority;
        std::size_t bracket_end = authority.rfind(']');
        auto colon = authority.rfind(':');
        // In [::1] the last colon lies inside the brackets and is no port separator; in [::1]:853
        // it comes after them.
        if (colon != std::string_view::npos && (bracket_end == std::string_view::npos || colon > bracket_end)) {
            host_text = authority.substr(0, colon);
            std::string_view port_text = authority.substr(colon + 1);
            // An empty port, as in "host:", is accepted and leaves the port unset.
            if (!port_text.empty()) {
                unsigned long n = 0;
                for (char c : port_text) {
                    if (!is_digit(c)) return std::nullopt;
                    n = n * 10 + static_cast<unsigned>(c - '0');
                    // Testing after each digit keeps n small however long the port text is.
                    if (n > 65535) return std::nullopt;
                }
                url.port = static_cast<unsigned>(n);
            }
        }
        if (special && host_text.empty()) return std::nullopt;
        auto host = parse_host(host_text, special);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
        // https with :443 therefore reads the same as https without a port. Schemes with no
        // default, such as udp, keep the port they were given.
        if (url.port && default_port(url.scheme) == url.port) url.port.reset();
    }

    // Path, query, fragment.
    auto hash = rest.find('#');
    // The fragment goes first, so a '?' behind the '#' belongs to it: /a#b?c has no query.
    if (hash != std::string_view::npos) {
        url.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.has_query = true;
        rest = rest.substr(0, question);
    }
    url.path = std::string(rest);
    // The query and fragment are already cut off, so just the path's backslashes are turned.
    if (special) {
        for (auto& c : url.path)
            if (c == '\\') c = '/';
        if (url.path.empty()) url.path = "/";
    }
    return url;
}
