// Where the connection's traffic goes: the one step that points the chain
// engine, the LAN share and the system proxy at what carries it, or holds
// them all while it is down. Every path (a direct core that connected, a
// chained start, the switches, a failure) goes through it, so the
// fail-closed rule is decided once.
#include "core_supervisor/supervisor_internal.hpp"
#include "platform/port_handover.hpp"

namespace core_supervisor {

namespace {

bool core_alone(const std::vector<CarrierHop>& hops) {
    return hops.size() == 1 && hops.front().carrier == CarrierKind::velcor;
}

void log_share_opened(Inner& in, const platform::Result<LanShareStatus>& opened) {
    if (!opened) {
        in.push_log("supervisor", "warn", "could not share on this network: " + opened.error());
    } else if (!opened->address) {
        in.push_log("supervisor", "info", "network sharing open");
    } else if (opened->open) {
        in.push_log(
            "supervisor", "info",
            "network sharing open on " + *opened->address + " with no sign-in; anyone on this network can use it");
    } else {
        in.push_log("supervisor", "info", "network sharing open on " + *opened->address + ", sign-in required");
    }
}

} // namespace

ChainStart chain_start_for(const CoreProfile& profile, std::optional<std::vector<CarrierHop>> hops, bool full_tunnel) {
    ChainStart start;
    start.dns = profile.dns;
    start.hops = std::move(hops);
    start.settings = profile.chain;
    start.socks_port = socket_address_port(profile.socksAddress, kDefaultSocksPort);
    start.bypass_iran_sites = profile.bypassIranSites;
    start.full_tunnel = full_tunnel;
    return start;
}

platform::Result<std::string> Inner::start_engine_for(std::uint64_t g, const CoreProfile& profile,
                                                      const std::vector<CarrierHop>& route, bool device,
                                                      const std::optional<std::string>& running, const FollowUps& s,
                                                      std::optional<std::string>& replaced) {
    auto launch = chain_start_for(profile, route, device);
    launch.still_wanted = [this, g] { return generation.load() == g; };
    // Make before break: the engine that carries now goes on carrying
    // until the new one carries and everything has moved to it. Not
    // with the network device, which two engines cannot share.
    launch.beside_running = running && !device && !engine_device.device();
    if (launch.beside_running) replaced = running;
    // An engine started again for this connection once it has shown
    // the preferred port takes that port or fails: the address stays
    // the program's rather than moving quietly.
    launch.port_required = !launch.beside_running && engine_shown.generation == g &&
                           engine_shown.address == "127.0.0.1:" + std::to_string(launch.socks_port);
    // A port kept from an engine that ended goes to the new engine as it
    // binds it. Beside a running engine, the port kept is that engine's
    // own, which ends with it once it is retired. (The core's kept port is
    // never offered here: it may be the running core's own listener.)
    launch.handover = std::make_shared<platform::PortHandover>();
    if (launch.beside_running) engine_port.release();
    else offer_kept_port(*launch.handover, engine_port, "the chain engine");
    auto started = s.chain->start(launch);
    engine_device.started(started.ok() && device);
    if (generation.load() != g) {
        // A stop came in during the start: it has stopped the engine
        // already, or does so once this start is out of its way.
        if (started) s.chain->stop();
        return platform::fail(stopped_while_starting());
    }
    if (!started && launch.beside_running && s.chain->listen_address()) {
        // The engine that ran is untouched and still carries.
        push_log("supervisor", "warn", "the chain did not start again, so it carries on as it was: " + started.error());
        return std::move(started).take_error();
    }
    if (!started) {
        std::lock_guard land(landing_mutex);
        if (generation.load() != g) return platform::fail(stopped_while_starting());
        if (s.system_proxy) s.system_proxy->hold_traffic();
        if (s.lan_share) s.lan_share->hold_traffic();
        if (auto line = chain_failure_hold_line(s.system_proxy && s.system_proxy->has_target(),
                                                s.lan_share && s.lan_share->running()))
            push_log("supervisor", "warn", std::move(*line));
        return std::move(started).take_error();
    }
    return started;
}

void Inner::retire_after_handover(std::uint64_t g, const std::shared_ptr<ChainEngineService>& chain,
                                  const std::string& old) {
    const auto handover = app.load() ? app.load()->timings().chain_handover : std::chrono::milliseconds(0);
    start_thread([this, g, chain, old, handover] {
        (void)wait_same_generation(g, handover);
        chain->retire(old);
    });
}

platform::Result<TrafficNow> Inner::point_traffic_at(std::uint64_t g, const std::vector<CarrierHop>& route,
                                                     EngineStart how) {
    std::lock_guard serial(traffic_mutex);
    CoreProfile profile;
    {
        std::lock_guard lock(connection_mutex);
        if (generation.load() != g || !connection) return platform::fail(stopped_while_starting());
        profile = connection->profile.clone();
    }
    const FollowUps s = services_copy();
    const bool device = can_create_network_device(profile.fullTunnel);
    if (!s.chain && (profile.chain.enabled || device))
        return platform::fail("the chain engine is missing from this installation");
    const bool engine_wanted = s.chain && (profile.chain.enabled || device || !core_alone(route));

    TrafficNow now;
    std::string listener = route.back().socks;
    // The engine a start beside it replaces, which ends once everything has moved off it.
    std::optional<std::string> replaced;
    if (engine_wanted) {
        const auto running = s.chain->listen_address();
        const auto fronted = running ? s.chain->fronted_hops() : std::nullopt;
        const bool same_route = running && engine_device.device() == device && (!fronted || *fronted == route);
        bool kept = same_route && !engine_device.held() && how == EngineStart::if_needed;
        if (same_route && engine_device.held() && how != EngineStart::again && s.chain->carry_traffic()) {
            // Started afresh, the engine would take the network device down
            // and up again, and everything would leave in the clear between.
            engine_device.set_held(false);
            kept = true;
            push_log("supervisor", "info", "the full tunnel carries traffic again");
        }
        if (!kept) {
            auto started = start_engine_for(g, profile, route, device, running, s, replaced);
            if (!started) return std::move(started).take_error();
            now.engine = *started;
            now.started = true;
        } else {
            now.engine = running;
        }
        now.device = device;
        listener = *now.engine;
    } else if (s.chain && (how == EngineStart::again || s.chain->listen_address())) {
        s.chain->stop();
        engine_device.stopped();
    }

    std::optional<std::string> proxy_error;
    {
        std::lock_guard land(landing_mutex);
        if (generation.load() != g) {
            if (now.engine) s.chain->stop();
            return platform::fail(stopped_while_starting());
        }
        if (s.lan_share) {
            s.lan_share->set_upstream(listener);
            if (profile.lanShare.enabled && !s.lan_share->running())
                log_share_opened(*this, s.lan_share->start(listener, profile.lanShare));
        }
        if (profile.systemProxy && s.system_proxy) {
            if (!now.engine && !is_socket_address(listener)) {
                push_log("supervisor", "warn", "cannot use " + listener + " as a system proxy address");
            } else if (auto set = s.system_proxy->apply(ProxyTarget{now.engine.has_value(), listener}); !set) {
                proxy_error = set.error();
            }
        }
        if (now.engine) engine_shown = {g, *now.engine};
    }
    // The share and the proxy have left the engine this one replaced; it
    // still carries what was sent its way a moment ago (a client that read
    // the desktop's proxy just before it moved), then ends.
    if (now.started && replaced) retire_after_handover(g, s.chain, *replaced);
    change_current_status(g, [&](CoreStatus& st) {
        if (proxy_error) st.statusMessage = proxy_not_set_message(*proxy_error, listener, now.engine.has_value());
        else if (st.statusMessage && st.statusMessage->starts_with(kProxyNotSet)) st.statusMessage.reset();
    });
    return now;
}

void Inner::hold_traffic(std::uint64_t g, const std::function<void()>& held) {
    std::lock_guard serial(traffic_mutex);
    const FollowUps s = services_copy();
    {
        std::lock_guard land(landing_mutex);
        if (generation.load() != g) return;
        // The desktop's proxy moves off the engine before the engine stops,
        // so it never names a port nobody owns.
        if (s.system_proxy) s.system_proxy->hold_traffic();
        if (s.lan_share) s.lan_share->hold_traffic();
    }
    if (held) held();
    if (!s.chain || !s.chain->listen_address()) return;
    // With the network device up, taking it down would send every
    // application out in the clear: it stays, and rejects.
    if (engine_device.device() && s.chain->hold_traffic()) {
        engine_device.set_held(true);
        push_log("supervisor", "info", "the full tunnel turns every connection away until the tunnel is up again");
        return;
    }
    // Its port stays the program's, answering as the hold does.
    engine_port.keep(s.chain->take_listener_copy());
    s.chain->stop();
    engine_device.stopped();
    answer_on_kept_port(engine_port, "the chain engine");
}

} // namespace core_supervisor
