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

// False has two meanings here: no connection is active, or the active one does not want the chain.
// The choice is recorded in the second case only.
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

bool ConnectionSettings::record_full_tunnel(bool enabled) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return false;
    inner_->connection->profile.fullTunnel = enabled;
    return true;
}

bool ConnectionSettings::record_chain_settings(const ChainSettings& settings) {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return false;
    inner_->connection->profile.chain = settings;
    return true;
}

platform::Result<std::optional<TrafficNow>> ConnectionSettings::repoint_traffic() {
    auto& in = *inner_;
    // Only the generation is read under connection_mutex. The lock is gone before the hops are
    // looked up and the traffic is pointed, so this number tells point_traffic_at which connection
    // the call began with.
    std::uint64_t g = 0;
    {
        std::lock_guard lock(in.connection_mutex);
        if (!in.connection) return std::optional<TrafficNow>();
        g = in.connection->generation;
    }
    const auto hops = chain_hops();
    if (!hops) return std::optional<TrafficNow>();
    auto now = in.point_traffic_at(g, *hops, Inner::EngineStart::again);
    if (!now) return std::move(now).take_error();
    return std::optional<TrafficNow>(*now);
}

platform::Result<std::optional<std::string>> ConnectionSettings::run_chain_alone(const ChainSettings& settings) {
    auto& in = *inner_;
    const FollowUps s = in.services_copy();
    if (!s.chain) return platform::fail("the chain engine is missing from this installation");
    // Held from here to the return, so two switches cannot mix one's engine start with the other's
    // stop or upstream.
    std::lock_guard serial(in.traffic_mutex);
    in.engine_device.stopped();
    // A chain that is on but goes through the tunnel has no tunnel to use without a connection, so
    // it is stopped just like one that is off.
    if (!settings.enabled || settings.throughTunnel) {
        s.chain->stop();
        return std::optional<std::string>();
    }
    // There is no active profile to read, so a default one carries the chain settings and nothing
    // of an earlier connection.
    CoreProfile alone;
    alone.chain = settings;
    auto started = s.chain->start(chain_start_for(alone, std::nullopt, false));
    if (!started) return std::move(started).take_error();
    // Reached only after a successful start: on failure this function leaves the share's upstream
    // as it was.
    if (s.lan_share) s.lan_share->set_upstream(*started);
    return std::optional<std::string>(*started);
}

bool ConnectionSettings::runs_elevated() {
    const auto check = inner_->services_copy().elevation;
    // A wired check decides alone, even when it answers no; the platform is asked only when none
    // is wired.
    return check ? check->elevated() : platform::running_elevated();
}

std::optional<CarrierHop> ConnectionSettings::tunnel_socks_address() { return inner_->tunnel_socks_address(); }

std::optional<std::vector<CarrierHop>> ConnectionSettings::chain_hops() {
    {
        // The lock ends with this block, so tunnel_socks_address runs without it. A recorded list
        // wins even when it is empty; only an absent one falls back to the tunnel's exit.
        std::lock_guard lock(inner_->hops_mutex);
        if (inner_->hops) return inner_->hops;
    }
    if (auto hop = inner_->tunnel_socks_address()) return std::vector<CarrierHop>{*hop};
    return std::nullopt;
}

} // namespace core_supervisor
