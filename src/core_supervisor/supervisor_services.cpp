// What the commands around the supervisor may ask of its wired follow-ups.
#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "platform/elevation.hpp"


std::shared_ptr<core_supervisor::SystemProxyService> CoreSupervisor::system_proxy_service() const {
    return inner_->services_copy().system_proxy;
}

std::optional<std::string> CoreSupervisor::chain_listen_address() const {
    auto chain = inner_->services_copy().chain;
    return chain ? chain->listen_address() : std::nullopt;
}

// The choice goes into the connection's own profile, which point_traffic_at clones under the same
// lock, so its next pass follows it. The answer is whether this connection has the chain enabled,
// not whether anything was written: false also comes back when there is no connection.
bool CoreSupervisor::follow_system_proxy_choice(bool enabled) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return false;
    inner_->connection->profile.systemProxy = enabled;
    return inner_->connection->profile.chain.enabled;
}

void CoreSupervisor::record_lan_settings(const LanSettings& settings) {
    std::lock_guard lock(inner_->connection_mutex);
    if (inner_->connection) inner_->connection->profile.lanShare = settings;
}

std::shared_ptr<core_supervisor::ChainEngineService> CoreSupervisor::chain_engine() const {
    return inner_->services_copy().chain;
}

std::shared_ptr<core_supervisor::LanShareService> CoreSupervisor::lan_share() const {
    return inner_->services_copy().lan_share;
}

// Changes only the record and moves no traffic. The returned choice is built before the lock goes,
// so its three values belong to one moment; nullopt means there was no connection to record it
// for.
std::optional<core_supervisor::ChainChoice> CoreSupervisor::record_full_tunnel(bool enabled) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return std::nullopt;
    auto& p = inner_->connection->profile;
    p.fullTunnel = enabled;
    return core_supervisor::ChainChoice{p.chain, p.fullTunnel, p.bypassIranSites};
}

std::optional<core_supervisor::ChainChoice> CoreSupervisor::record_chain_settings(const ChainSettings& settings) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return std::nullopt;
    auto& p = inner_->connection->profile;
    p.chain = settings;
    return core_supervisor::ChainChoice{p.chain, p.fullTunnel, p.bypassIranSites};
}

bool CoreSupervisor::connection_uses_system_proxy() {
    std::lock_guard lock(inner_->connection_mutex);
    return inner_->connection && inner_->connection->profile.systemProxy;
}

// fn runs with connection_mutex held, so stop_all cannot drop the connection between the check and
// the end of fn. For the same reason fn must not call anything that takes this lock, such as
// record_full_tunnel.
bool CoreSupervisor::with_system_proxy_connection(const std::function<void()>& fn) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection || !inner_->connection->profile.systemProxy) return false;
    fn();
    return true;
}

// A wired elevation service answers in place of the platform's own check.
bool CoreSupervisor::runs_elevated() {
    const auto check = inner_->services_copy().elevation;
    return check ? check->elevated() : platform::running_elevated();
}
