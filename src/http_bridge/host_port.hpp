#pragma once
// The host-and-port reader of HTTP proxy targets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http_bridge {

// "host:port", "[v6]:port", or a host alone (then `default_port`); nothing
// when the port text is not a valid port or anything but ":port" follows "]".
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text, std::uint16_t default_port);

} // namespace http_bridge
