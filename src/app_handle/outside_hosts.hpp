#pragma once
// The outside services the program asks on its own, by the names it asks
// for. Every probe and the bridge request take their host from here, so a
// test can map exactly these names onto loopback servers of its own.
#include <array>
#include <string_view>

namespace app {

struct OutsideHosts {
    // The round-trip probe asks for an address, so no lookup is timed.
    std::string_view latency = "1.1.1.1";
    // Serves as many bytes as the `bytes` query key of /__down asks for.
    std::string_view throughput = "speed.cloudflare.com";
    // Answers /cdn-cgi/trace with key=value lines about the asking address.
    std::string_view trace = "www.cloudflare.com";
    // Tried in this order by the handshake probe.
    std::array<std::string_view, 2> doh = {"cloudflare-dns.com", "dns.google"};
    // Tor's bridge service.
    std::string_view bridge_service = "bridges.torproject.org";
};

inline constexpr OutsideHosts kOutsideHosts{};

} // namespace app
