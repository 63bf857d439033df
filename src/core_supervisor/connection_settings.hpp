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
#include "profile/profile.hpp"

namespace core_supervisor {

struct Inner;

class ConnectionSettings {
public:
    std::shared_ptr<SystemProxyService> system_proxy_service() const;
    std::shared_ptr<ChainEngineService> chain_engine() const;
    std::shared_ptr<LanShareService> lan_share() const;
    // The chain engine's listener, when an engine is wired and listening.
    std::optional<std::string> chain_listen_address() const;

    // The user switched the system proxy while a connection is active: its
    // reconnects follow the choice. True when that connection wants the chain.
    bool follow_system_proxy_choice(bool enabled);
    // New LAN share settings replace those of the active connection, if any.
    void record_lan_settings(const LanSettings& settings);
    // The full tunnel switched, or new chain settings, stored on the active
    // connection; its settings as they now stand, nullopt without one.
    std::optional<ChainChoice> record_full_tunnel(bool enabled);
    std::optional<ChainChoice> record_chain_settings(const ChainSettings& settings);
    // Whether a connection is wanted and uses the system proxy; the second
    // form runs `fn` while the active-connection lock is held when it does.
    bool connection_uses_system_proxy();
    bool with_system_proxy_connection(const std::function<void()>& fn);
    // The active connection's dns list and SOCKS port (1819 without one).
    std::vector<std::string> active_dns() const;
    std::uint16_t socks_port() const;

    // The tunnel's exit as a hop while connected.
    std::optional<CarrierHop> tunnel_socks_address();
    // The hops the chain engine fronts: a chained connection's list, else the
    // tunnel's exit alone; nullopt when there is neither.
    std::optional<std::vector<CarrierHop>> chain_hops();
    // This copy may create a network device (the wired check, else the
    // platform's); logs nothing.
    bool runs_elevated();
    // The full tunnel may be used: wanted, and this copy runs elevated (else
    // a warning is logged).
    bool can_create_network_device(bool wanted);

protected:
    explicit ConnectionSettings(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    ~ConnectionSettings() = default;
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;

    std::shared_ptr<Inner> inner_;
};

} // namespace core_supervisor
