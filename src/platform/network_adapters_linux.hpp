#pragma once
// The Linux adapter query with its sources named, so tests can point it at
// fixture files: interfaces from getifaddrs, gateways from the kernel's route
// tables, DNS servers and the search list from the resolver's file.
#include <filesystem>

#include "platform/network_adapters.hpp"

namespace platform {

class LinuxNetworkAdapters final : public NetworkAdapters {
public:
    LinuxNetworkAdapters(std::filesystem::path ipv4_routes = "/proc/net/route",
                         std::filesystem::path ipv6_routes = "/proc/net/ipv6_route",
                         std::filesystem::path resolv_conf = "/etc/resolv.conf");
    Result<std::vector<NetworkAdapter>> list() const override;

private:
    std::filesystem::path ipv4_routes_;
    std::filesystem::path ipv6_routes_;
    std::filesystem::path resolv_conf_;
};

} // namespace platform
