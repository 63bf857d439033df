#include "chain/chain_switches.hpp"

#include <cstdlib>

#include "platform/socket.hpp"

namespace chain {
namespace {

using core_supervisor::CarrierHop;
using core_supervisor::ChainStart;
using core_supervisor::ProxyTarget;

bool core_alone(const std::vector<CarrierHop>& hops) {
    if (hops.empty()) std::abort(); // a chain has at least one hop
    return hops.size() == 1 && hops.front().carrier == CarrierKind::velcor;
}

// After a failed start the LAN share and the system proxy keep naming the
// engine that ran before (so nothing leaks past it); say so, since through
// them nothing loads until a start or a reconnection succeeds.
void warn_about_dead_listener(CoreSupervisor& supervisor, const std::optional<std::string>& before) {
    if (!before) return;
    supervisor.push_log("supervisor", "warn",
                        "the LAN share and the system proxy still point at the stopped chain on " + *before +
                            ", so nothing loads through them until the chain starts or the connection is made again");
}

platform::Result<std::string> restart_engine(CoreSupervisor& supervisor, core_supervisor::ChainEngineService& engine,
                                             const ChainStart& start) {
    const auto before = engine.listen_address();
    auto started = engine.start(start);
    if (!started) warn_about_dead_listener(supervisor, before);
    return started;
}

// The LAN share, and the system proxy when the connection uses it, to the
// engine's listener.
void point_at(CoreSupervisor& supervisor, const std::string& listener) {
    if (const auto lan = supervisor.lan_share()) lan->set_upstream(listener);
    if (const auto proxy = supervisor.system_proxy_service(); proxy && supervisor.connection_uses_system_proxy())
        proxy->apply(ProxyTarget{true, listener});
}

// The full tunnel did not come up: the choice is taken back and, where the
// engine carried the traffic before, it carries it again as it did, rather
// than leaving the LAN share and the system proxy on a stopped engine. With
// the core alone nothing was moved off it.
void keep_the_way_before(CoreSupervisor& supervisor, core_supervisor::ChainEngineService& engine, ChainStart start) {
    supervisor.record_full_tunnel(false);
    if (!start.settings.enabled && core_alone(*start.hops)) return;
    start.full_tunnel = false;
    auto again = engine.start(start);
    if (!again) return; // said by restart_engine already
    supervisor.push_log("supervisor", "info",
                        "the chain carries traffic as before, without the full tunnel, on " + *again);
    point_at(supervisor, *again);
}

} // namespace

platform::Result<bool> set_full_tunnel(CoreSupervisor& supervisor, bool enabled) {
    const auto choice = supervisor.record_full_tunnel(enabled);
    if (!choice) return false;
    if (enabled && !supervisor.runs_elevated()) return platform::fail(std::string(kNeedsAdministrator));
    const auto hops = supervisor.chain_hops();
    if (!hops) return false;
    const auto engine = supervisor.chain_engine();
    const auto lan = supervisor.lan_share();
    const auto proxy = supervisor.system_proxy_service();
    if (!engine) return platform::fail("the chain engine is missing from this installation");

    if (!enabled && !choice->chain.enabled && core_alone(*hops)) {
        engine->stop();
        supervisor.push_log("supervisor", "info", "full tunnel stopped");
        const std::string socks = hops->front().socks;
        if (lan) lan->set_upstream(socks);
        if (supervisor.connection_uses_system_proxy() && proxy) proxy->apply(ProxyTarget{false, socks});
        return false;
    }

    ChainStart start;
    start.dns = supervisor.active_dns();
    start.hops = hops;
    start.settings = choice->chain;
    start.socks_port = supervisor.socks_port();
    start.bypass_iran_sites = choice->bypass_iran_sites;
    start.full_tunnel = enabled;
    auto listener = restart_engine(supervisor, *engine, start);
    if (!listener) {
        if (enabled) keep_the_way_before(supervisor, *engine, start);
        return std::move(listener).take_error();
    }
    supervisor.push_log("supervisor", "info",
                        enabled ? "full tunnel is up; every application is captured, listener on " + *listener
                                : "full tunnel stopped; listener on " + *listener);
    point_at(supervisor, *listener);
    return enabled;
}

platform::Result<bool> set_chain(CoreSupervisor& supervisor, const ChainSettings& settings) {
    const auto choice = supervisor.record_chain_settings(settings);
    const bool full_tunnel = choice && choice->full_tunnel;
    const bool bypass = choice && choice->bypass_iran_sites;
    const auto socks_text = supervisor.connected_socks_address();
    const auto hops = supervisor.chain_hops();
    const auto engine = supervisor.chain_engine();
    if (!engine) return platform::fail("the chain engine is missing from this installation");

    if (!hops && !(settings.enabled && !settings.throughTunnel)) {
        engine->stop();
        return false;
    }
    const bool device = supervisor.can_create_network_device(full_tunnel);
    const bool start_engine = settings.enabled || device || !core_alone(*hops);
    const auto lan = supervisor.lan_share();
    const auto proxy = supervisor.system_proxy_service();

    if (start_engine) {
        ChainStart start;
        start.dns = supervisor.active_dns();
        start.hops = hops;
        start.settings = settings;
        start.socks_port = supervisor.socks_port();
        start.bypass_iran_sites = bypass;
        start.full_tunnel = device;
        auto listener = restart_engine(supervisor, *engine, start);
        if (!listener) return std::move(listener).take_error();
        // Given hops, the configuration dials every node through the last
        // one; without them (the chain alone, not dialling through a tunnel)
        // the nodes are dialled directly.
        supervisor.push_log("supervisor", "info",
                            "chain listening on " + *listener +
                                (hops ? "; every node dials through the tunnel" : "; every node dials directly"));
        if (lan) lan->set_upstream(*listener);
        supervisor.with_system_proxy_connection([&] {
            if (proxy) proxy->apply(ProxyTarget{true, *listener});
        });
        return true;
    }

    engine->stop();
    if (lan) lan->set_upstream(hops->front().socks);
    supervisor.with_system_proxy_connection([&] {
        if (!socks_text) return;
        if (!platform::SocketAddress::parse(*socks_text)) {
            supervisor.push_log("supervisor", "warn", "cannot use " + *socks_text + " as a system proxy address");
            return;
        }
        if (proxy) proxy->apply(ProxyTarget{false, *socks_text});
    });
    return false;
}

} // namespace chain
