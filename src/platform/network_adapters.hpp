#pragma once
// The computer's network adapters, as far as telling one network from another
// needs them: whether each is up, its gateways, DNS servers and DNS suffix.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

enum class AddressFamily { ipv4, ipv6, other };

// An address as the platform gave it; `text` is the standard form without a
// port or zone (dotted decimal, compressed IPv6), empty for other families.
struct AdapterAddress {
    AddressFamily family = AddressFamily::other;
    std::string text;
};

struct NetworkAdapter {
    std::string name;
    bool up = false;
    std::uint32_t ipv4_metric = std::numeric_limits<std::uint32_t>::max();
    std::vector<AdapterAddress> gateways;
    std::vector<AdapterAddress> dns_servers;
    std::string dns_suffix;
};

class NetworkAdapters {
public:
    virtual ~NetworkAdapters() = default;
    // Every adapter in the platform's order, queried afresh on each call.
    virtual Result<std::vector<NetworkAdapter>> list() const = 0;
};

// The running system's adapters.
const NetworkAdapters& system_network_adapters();

// True when `text` is an IPv4 address in dotted decimal / a textual IPv6 address.
bool is_ipv4_text(std::string_view text);
bool is_ipv6_text(std::string_view text);

} // namespace platform
