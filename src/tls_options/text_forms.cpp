/*
 * Splits address-and-port text at its last colon, checks the port digit by digit and leaves the
 * address to the platform's literal parser.
 */
#include "tls_options/text_forms.hpp"

#include <cstdint>
#include <string>

#include "platform/socket.hpp"

namespace {

bool is_port(std::string_view s) {
    if (s.empty()) return false;
    std::uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return false;
    }
    return true;
}

} // namespace

bool is_ip_address(std::string_view text) { return platform::ip_literal(text) != platform::IpLiteral::none; }

bool is_ip_socket_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    if (!is_port(text.substr(colon + 1))) return false;
    // Brackets are required for v6: a bare ::1:80 splits into ::1 and 80, and the v4 test refuses
    // it.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return platform::ip_literal(host.substr(1, host.size() - 2)) == platform::IpLiteral::v6;
    return platform::ip_literal(host) == platform::IpLiteral::v4;
}
