/*
 * Turns the text of a proxy target into a host and a port number, using the caller's default when
 * no port is given. A bracketed host ends at its bracket, any other at its last colon. Both forms
 * share one strict decimal reader, and its failure fails the whole parse.
 */
#include "http_bridge/host_port.hpp"

namespace http_bridge {
namespace {

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so `value` never passes 655359 and cannot overflow however
        // long the text is; "65536" fails on its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text,
                                                                     std::uint16_t default_port) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']', 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string host(text.substr(1, close - 1));
        auto rest = text.substr(close + 1);
        if (rest.empty()) return std::pair{std::move(host), default_port};
        if (rest.front() != ':') return std::nullopt; // "[::1]junk" names no port and no host
        auto port = read_port(rest.substr(1));
        if (!port) return std::nullopt;
        return std::pair{std::move(host), *port};
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::pair{std::string(text), default_port};
    auto port = read_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), *port};
}

} // namespace http_bridge
