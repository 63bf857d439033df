// What the commands around the supervisor may ask of its wired follow-ups.
#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"


std::shared_ptr<core_supervisor::SystemProxyService> CoreSupervisor::system_proxy_service() const {
    return inner_->services_copy().system_proxy;
}

std::optional<std::string> CoreSupervisor::chain_listen_address() const {
    auto chain = inner_->services_copy().chain;
    return chain ? chain->listen_address() : std::nullopt;
}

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
