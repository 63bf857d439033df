#include "tls_options/text_forms.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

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

bool parses_as(int family, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::string z(text);
    unsigned char buf[16];
    return inet_pton(family, z.c_str(), buf) == 1;
}

} // namespace

bool is_ip_address(std::string_view text) { return parses_as(AF_INET, text) || parses_as(AF_INET6, text); }

bool is_ip_socket_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    if (!is_port(text.substr(colon + 1))) return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return parses_as(AF_INET6, host.substr(1, host.size() - 2));
    return parses_as(AF_INET, host);
}
