#pragma once
// Bridge lines for the user's country from Tor's bridge service.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/timings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace moat {

inline constexpr std::size_t kReplyLimit = 1 << 20; // 1 MiB

// Asks the bridge service (kOutsideHosts.bridge_service, port 443) for the
// two-letter `country` through the SOCKS5 listener `upstream`, or straight out
// without one, each step bounded by bridge_fetch_limit. Answers the lines in
// the service's order, each led by its transport; or one error text.
platform::Result<std::vector<std::string>> fetch_moat_bridges(std::string_view country,
                                                              const std::optional<platform::SocketAddress>& upstream,
                                                              const app::Timings& timings = {});

} // namespace moat
