#pragma once
// The part of CoreSupervisor the switches reach while a connection runs: the
// active connection's settings as they change them, the follow-ups wired in,
// and the hops and listeners those point at. CoreSupervisor is the only class
// built on it; it shares the supervisor's record.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_supervisor/follow_ups.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"

namespace core_supervisor {

struct Inner;

// What carries the active connection's traffic after the switches moved it.
struct TrafficNow {
    std::optional<std::string> engine; // the chain engine's mixed listener, when it runs
    bool device = false;               // the engine runs with the network device
    bool started = false;              // the engine was started for it
};

class ConnectionSettings {
public:
    std::shared_ptr<SystemProxyService> system_proxy_service() const;
    // The chain engine's listener, when an engine is wired and listening.
    std::optional<std::string> chain_listen_address() const;

    // The user switched the system proxy while a connection is active: its
    // reconnects follow the choice. True when that connection wants the chain.
    bool follow_system_proxy_choice(bool enabled);
    // New LAN share settings replace those of the active connection, if any.
    void record_lan_settings(const LanSettings& settings);
    // The full tunnel switched, or new chain settings, stored on the active
    // connection; false without one.
    bool record_full_tunnel(bool enabled);
    bool record_chain_settings(const ChainSettings& settings);
    // After a switch: the engine started again with the connection's settings
    // as they now stand (or stopped when nothing needs it), and the LAN share
    // and the system proxy pointed at what carries. nullopt while no
    // connection carries traffic; fails with the engine's own text, and the
    // share and the proxy then hold traffic.
    platform::Result<std::optional<TrafficNow>> repoint_traffic();
    // With no connection: the chain alone with `settings`, its nodes dialled
    // directly, when it is on and not through a tunnel (the LAN share then
    // relays to it); otherwise the engine stops. Its listener, nullopt when
    // stopped, or the engine's text.
    platform::Result<std::optional<std::string>> run_chain_alone(const ChainSettings& settings);

    // The hops the chain engine fronts: a chained connection's list, else the
    // tunnel's exit alone; nullopt when there is neither.
    std::optional<std::vector<CarrierHop>> chain_hops();
    // The tunnel's exit as a hop while connected.
    std::optional<CarrierHop> tunnel_socks_address();
    // This copy may create a network device (the wired check, else the
    // platform's); logs nothing.
    bool runs_elevated();

protected:
    explicit ConnectionSettings(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    ~ConnectionSettings() = default;
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;

    std::shared_ptr<Inner> inner_;
};

} // namespace core_supervisor
