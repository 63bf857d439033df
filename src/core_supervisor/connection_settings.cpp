// What the switches around the supervisor may ask of the active connection
// and its wired follow-ups.
#include "core_supervisor/connection_settings.hpp"

#include "core_supervisor/supervisor_internal.hpp"
#include "platform/elevation.hpp"

namespace core_supervisor {

std::shared_ptr<SystemProxyService> ConnectionSettings::system_proxy_service() const {
    return inner_->services_copy().system_proxy;
}

std::optional<std::string> ConnectionSettings::chain_listen_address() const {
    auto chain = inner_->services_copy().chain;
    return chain ? chain->listen_address() : std::nullopt;
}

bool ConnectionSettings::follow_system_proxy_choice(bool enabled) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return false;
    inner_->connection->profile.systemProxy = enabled;
    return inner_->connection->profile.chain.enabled;
}

void ConnectionSettings::record_lan_settings(const LanSettings& settings) {
    std::lock_guard lock(inner_->connection_mutex);
    if (inner_->connection) inner_->connection->profile.lanShare = settings;
}

std::shared_ptr<ChainEngineService> ConnectionSettings::chain_engine() const { return inner_->services_copy().chain; }

std::shared_ptr<LanShareService> ConnectionSettings::lan_share() const { return inner_->services_copy().lan_share; }

std::optional<ChainChoice> ConnectionSettings::record_full_tunnel(bool enabled) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return std::nullopt;
    auto& p = inner_->connection->profile;
    p.fullTunnel = enabled;
    return ChainChoice{p.chain, p.fullTunnel, p.bypassIranSites};
}

std::optional<ChainChoice> ConnectionSettings::record_chain_settings(const ChainSettings& settings) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return std::nullopt;
    auto& p = inner_->connection->profile;
    p.chain = settings;
    return ChainChoice{p.chain, p.fullTunnel, p.bypassIranSites};
}

bool ConnectionSettings::connection_uses_system_proxy() {
    std::lock_guard lock(inner_->connection_mutex);
    return inner_->connection && inner_->connection->profile.systemProxy;
}

bool ConnectionSettings::with_system_proxy_connection(const std::function<void()>& fn) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection || !inner_->connection->profile.systemProxy) return false;
    fn();
    return true;
}

bool ConnectionSettings::runs_elevated() {
    const auto check = inner_->services_copy().elevation;
    return check ? check->elevated() : platform::running_elevated();
}

std::vector<std::string> ConnectionSettings::active_dns() const {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return {};
    return inner_->connection->profile.dns;
}

std::uint16_t ConnectionSettings::socks_port() const {
    std::string address;
    {
        std::lock_guard lock(inner_->connection_mutex);
        if (!inner_->connection) return 1819;
        address = inner_->connection->profile.socksAddress;
    }
    return socket_address_port(address, 1819);
}

std::optional<CarrierHop> ConnectionSettings::tunnel_socks_address() { return inner_->tunnel_socks_address(); }

std::optional<std::vector<CarrierHop>> ConnectionSettings::chain_hops() {
    {
        std::lock_guard lock(inner_->hops_mutex);
        if (inner_->hops) return inner_->hops;
    }
    if (auto hop = inner_->tunnel_socks_address()) return std::vector<CarrierHop>{*hop};
    return std::nullopt;
}

bool ConnectionSettings::can_create_network_device(bool wanted) { return inner_->can_create_network_device(wanted); }

} // namespace core_supervisor
