#include "tls_options/text_forms.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `i` and its length in bytes; a byte that does not
// begin a well-formed sequence counts as one non-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xfffd, 1};
    if (n == 1) return {b, 1};
    char32_t c = b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xc0) != 0x80) return {0xfffd, 1};
        c = (c << 6) | (cb & 0x3f);
    }
    return {c, n};
}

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

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, n] = decode_at(text, start);
        if (!is_white_space(c)) break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t begin = end - 1;
        while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
        auto [c, n] = decode_at(text, begin);
        if (begin + n != end || !is_white_space(c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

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
