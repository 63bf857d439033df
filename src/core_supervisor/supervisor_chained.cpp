// Chained connections: Psiphon, Tor and the core started hop by hop, each
// later hop dialling out through the one before it, the chain engine put in
// front of the last hop, and a watchdog that ends the connection when a hop
// stops. Also the move of Psiphon's exit to another country.
#include <thread>

#include "carrier/carrier.hpp"
#include "core_supervisor/core_command.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "platform/socket.hpp"
#include "platform/utf8.hpp"

namespace core_supervisor {

namespace fs = std::filesystem;

std::string stopped_while_starting() { return "the connection was stopped while it was starting"; }

namespace {

// The core counts as registered once its identity folder holds a velcor*.toml.
bool device_registered(const app::AppHandle& app) {
    if (app.paths().app_dir.empty()) return false; // the application folder is not known
    std::error_code ec;
    const fs::path folder = app.paths().app_dir / "identity";
    // Stepped with error codes, so a folder that fails while it is listed
    // ends the search rather than throwing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 6 && name.starts_with("velcor") && name.ends_with(".toml") && platform::is_valid_utf8(name))
            return true;
    }
    return false;
}

} // namespace

std::optional<CarrierHop> Inner::ready_core_hop() {
    std::lock_guard lock(status_mutex);
    if (!status.pid || core_hop_ready != status.pid) return std::nullopt;
    return velcor_hop_of(status);
}

platform::Result<CarrierHop> Inner::start_core_hop(app::AppHandle& handle, const CoreProfile& profile,
                                                   const std::optional<std::string>& upstream, std::uint64_t g) {
    CoreProfile copy = profile.clone();
    // A free port of its own, so a core hop never takes the profile's.
    if (auto port = platform::free_loopback_port()) copy.socksAddress = "127.0.0.1:" + std::to_string(*port);
    if (upstream) {
        if (!platform::trim_white_space(profile.upstreamProxy).empty())
            return platform::fail(
                platform::ErrorKind::unsupported_pair,
                "this profile already dials through a proxy of your own, so Velcor cannot also be chained behind "
                "another carrier. Clear \"Dial through a local proxy\" under Routes and transports, or put Velcor "
                "first in the chain.");
        copy.upstreamProxy = "socks5://" + *upstream;
        const std::string before = transport_id(copy);
        if (before != "masque-h2" && before != "wireguard-over-masque-h2") {
            if (copy.protocol != "wom") copy.protocol = "masque";
            copy.masqueTransport = "h2";
            push_log("supervisor", "info",
                     "Velcor runs as " + before +
                         " on its own; behind another carrier it is pinned to MASQUE H2, because QUIC and WireGuard "
                         "would dial straight past the hop in front of it");
        }
        if (!device_registered(handle))
            return platform::fail(
                platform::ErrorKind::unsupported_pair,
                "Velcor has not registered a device yet, and it cannot register from inside another carrier. "
                "Connect with Velcor on its own once, then chain it.");
    }
    if (auto started = start_core_attempt(handle, copy, 0, g, false); !started) return std::move(started).take_error();

    const std::uint64_t limit = connect_deadline_secs(copy);
    const auto until = std::chrono::steady_clock::now() + handle.timings().core_hop_deadline_unit * limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= until) return platform::fail(not_connected_in(limit));
        if (generation.load() != g) return platform::fail(stopped_while_starting());
        if (auto hop = ready_core_hop()) return *hop;
        // A core that exited by itself ends the wait now rather than at
        // the deadline: no exit monitor watches a core hop.
        if (!core_process_running()) {
            bool exited = false;
            {
                std::lock_guard lock(core_mutex);
                exited = core_child != nullptr;
            }
            // A core that ended by itself may still have its last lines in
            // the pipes: one more poll lets the readers bring its reason in.
            if (exited) std::this_thread::sleep_for(handle.timings().chained_core_poll);
            std::lock_guard lock(status_mutex);
            return platform::fail(status.lastError.value_or("Velcor stopped before it connected"));
        }
        std::this_thread::sleep_for(handle.timings().chained_core_poll);
    }
}

platform::Result<StartedHops> Inner::start_carrier_hops(app::AppHandle& handle, const CoreProfile& profile,
                                                        std::uint64_t g, const FollowUps& s) {
    const std::vector<CarrierKind> kinds = profile.carriers.hops();
    StartedHops started;
    auto& list = started.list;
    list.reserve(kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const CarrierKind kind = kinds[i];
        std::optional<std::string> upstream;
        if (!list.empty()) {
            upstream = list.back().socks;
            const std::string line = std::string(carrier_display_name(kinds[i - 1])) + " is up; starting " +
                                     std::string(carrier_display_name(kind)) + " through it";
            change_status([&](CoreStatus& st) { st.statusMessage = line; });
            push_log("supervisor", "info", line);
        }
        CarrierHop hop;
        if (kind == CarrierKind::velcor) {
            auto core = start_core_hop(handle, profile, upstream, g);
            if (!core) return std::move(core).take_error();
            hop = *core;
        } else {
            const auto& carrier = kind == CarrierKind::tor ? s.tor : s.psiphon;
            const std::string name(carrier_display_name(kind));
            if (!carrier) return platform::fail(name + " is not available in this build");
            auto up = carrier->start(profile, upstream);
            if (!up) return std::move(up).take_error();
            auto listener = carrier->socks_address();
            if (!listener) return platform::fail(name + " reported a listener and then stopped carrying");
            hop = *listener;
        }
        if (generation.load() != g) {
            stop_connection_processes();
            return platform::fail(stopped_while_starting());
        }
        if (kind == CarrierKind::psiphon && s.psiphon)
            if (auto region = s.psiphon->exit_region()) started.exit_region = region;
        keep_carrier_port(s, hop);
        list.push_back(hop);
    }
    if (list.empty() || list.size() > 2)
        return platform::fail("a chain of " + std::to_string(list.size()) + " hops is not supported");
    return started;
}

platform::Result<std::string> Inner::front_carrier_hops(const CoreProfile& profile, std::uint64_t g,
                                                        const std::vector<CarrierHop>& list) {
    // The chain engine fronts the hops whatever the chain setting says;
    // without an engine wired in, the last hop is the listener itself.
    auto now = point_traffic_at(g, list, EngineStart::hops_restarted);
    if (!now) {
        if (now.error() == stopped_while_starting()) {
            std::lock_guard lock(hops_mutex);
            hops.reset();
            return std::move(now).take_error();
        }
        return platform::fail(profile.carriers.label() + " is up but the routing engine did not start: " + now.error());
    }
    const std::string listener = now->engine.value_or(list.back().socks);
    if (now->engine) push_log("supervisor", "info", "chain listening on " + listener);
    return listener;
}

platform::Result<CoreStatus> Inner::start_chained_connection(app::AppHandle& handle, const CoreProfile& profile,
                                                             std::uint64_t g) {
    const std::string label = profile.carriers.label();
    const CarrierKind exit = profile.carriers.hops().back();
    change_status([&](CoreStatus& st) {
        st = CoreStatus::idle();
        st.state = "connecting";
        st.startedAt = unix_time_ms();
        st.transport = std::string(carrier_kind_name(exit));
        st.statusMessage = "Starting " + label;
    });
    push_log("supervisor", "info", "carrier " + label + " is starting");

    const FollowUps s = services_copy();
    auto started = start_carrier_hops(handle, profile, g, s);
    if (!started) return std::move(started).take_error();
    const std::vector<CarrierHop>& list = started->list;
    {
        std::lock_guard lock(hops_mutex);
        hops = list;
    }
    const std::string last = list.back().socks;
    push_log("supervisor", "info", label + " is carrying traffic; listener on " + last);
    ensure_secondary_identity(handle, s.secondary, profile);
    // "connected" only once traffic goes where the user asked: through the
    // engine in front of the last hop, with the share and the proxy on it.
    auto fronted = front_carrier_hops(profile, g, list);
    if (!fronted) return std::move(fronted).take_error();
    const bool current = change_status([&](CoreStatus& st) {
        // Checked under the status lock, so a stop's "idle" is never
        // overwritten by "connected".
        if (generation.load() != g) {
            stop_connection_processes();
            return false;
        }
        st.state = "connected";
        st.socksAddress = *fronted;
        // A proxy that could not be set keeps its sentence.
        if (!(st.statusMessage && st.statusMessage->starts_with(kProxyNotSet))) st.statusMessage.reset();
        st.startedAt = unix_time_ms();
        st.endpoint = started->exit_region;
        return true;
    });
    if (!current) return platform::fail(stopped_while_starting());

    // One watchdog per connection: the one of the chain this start replaces
    // (an exit change keeps the generation) ends at its next check.
    const std::uint64_t watch = hop_watch.fetch_add(1) + 1;
    start_thread([this, &handle, g, watch] { watch_carrier_hops(handle, g, watch); });
    std::lock_guard lock(status_mutex);
    return status;
}

void Inner::keep_carrier_port(const FollowUps& s, const CarrierHop& hop) {
    platform::Result<platform::UniqueFd> copy = platform::fail("no carrier");
    if (hop.carrier == CarrierKind::velcor) {
        std::lock_guard lock(core_mutex);
        if (core_child) copy = core_child->copy_listener(socket_address_port(hop.socks, 0));
    } else if (const auto& carrier = hop.carrier == CarrierKind::tor ? s.tor : s.psiphon) {
        copy = carrier->copy_listener();
    }
    if (!copy) {
        push_log("supervisor", "debug",
                 "the port of " + std::string(carrier_display_name(hop.carrier)) +
                     " is not kept for the moment it ends: " + copy.error());
        return;
    }
    std::lock_guard lock(hops_mutex);
    carrier_ports.push_back(std::move(*copy));
}

void Inner::release_carrier_ports() {
    std::vector<platform::UniqueFd> released;
    std::lock_guard lock(hops_mutex);
    released.swap(carrier_ports);
}

std::optional<std::vector<platform::UniqueFd>> Inner::hop_end_signals(const CarrierChain& chain) {
    const FollowUps s = services_copy();
    std::vector<platform::UniqueFd> signals;
    for (const CarrierKind kind : chain.hops()) {
        platform::UniqueFd one;
        if (kind == CarrierKind::velcor) {
            std::lock_guard lock(core_mutex);
            if (core_child) one = core_child->end_signal();
        } else if (const auto& carrier = kind == CarrierKind::tor ? s.tor : s.psiphon) {
            one = carrier->end_signal();
        }
        if (!one.valid()) return std::nullopt;
        signals.push_back(std::move(one));
    }
    return signals;
}

std::optional<CarrierKind> Inner::find_stopped_hop(const CarrierChain& chain) {
    const FollowUps s = services_copy();
    const std::vector<CarrierKind> kinds = chain.hops();
    return carrier::find_stopped_hop(kinds, [&](CarrierKind kind) {
        switch (kind) {
            case CarrierKind::velcor:
                return core_process_running();
            case CarrierKind::psiphon:
                return s.psiphon && s.psiphon->is_running();
            case CarrierKind::tor:
                return s.tor && s.tor->is_running();
        }
        return false;
    });
}

void Inner::watch_carrier_hops(app::AppHandle& handle, std::uint64_t g, std::uint64_t watch) {
    const auto period = handle.timings().hop_watchdog_period;
    for (;;) {
        CarrierChain chain;
        {
            std::lock_guard lock(connection_mutex);
            if (!connection) return;
            chain = connection->profile.carriers;
        }
        // Each hop's end wakes this the moment its process ends, so traffic
        // is held before the engine or a later hop dials its freed port; the
        // period only bounds how late a stop is noticed (and is the poll
        // itself where a hop gives no such signal).
        const bool restarting = carriers_restarting.load() > 0;
        const auto signals = restarting ? std::nullopt : hop_end_signals(chain);
        if (signals) {
            std::vector<int> fds;
            for (const auto& one : *signals) fds.push_back(one.get());
            (void)platform::any_ended_within(fds, period);
            if (generation.load() != g || ending_now()) return;
        } else if (!restarting && find_stopped_hop(chain)) {
            // A hop with no signal to give may be one that has already
            // ended (its service let its process go): heard now, not a
            // period later.
        } else if (!wait_same_generation(g, period)) {
            return;
        }
        if (generation.load() != g || hop_watch.load() != watch) return;
        // The exit-country change stops and restarts the carriers itself; a
        // hop it has stopped is not a failure.
        if (carriers_restarting.load() > 0) continue;
        {
            // A failed restart or a stop may have ended the connection meanwhile.
            std::lock_guard lock(connection_mutex);
            if (!connection) return;
        }
        if (auto stopped = find_stopped_hop(chain)) {
            if (carriers_restarting.load() > 0 || hop_watch.load() != watch) continue;
            handle_hop_stopped(g, std::string(carrier_display_name(*stopped)));
            return;
        }
    }
}

void Inner::handle_hop_stopped(std::uint64_t g, std::string stopped) {
    bool held = false;
    std::optional<std::string> label;
    {
        std::lock_guard lock(connection_mutex);
        if (connection) {
            held = connection->profile.killSwitch && proxy_target_held();
            if (connection->profile.carriers.second) label = connection->profile.carriers.label();
        }
    }
    std::string name = std::move(stopped);
    if (label) name += ", carrying " + *label + ",";
    // The desktop's proxy moves to a held bridge of the program before the
    // status says so and before the engine in front of the stopped hop ends,
    // so it never names a port nobody owns; the status does not wait for
    // that engine's end.
    bool current = false;
    hold_traffic(g, [&] {
        current = change_current_status(g, [&](CoreStatus& st) {
            st.state = "error";
            st.pid.reset();
            st.statusMessage.reset();
            st.blocking = held;
            st.lastError = held ? name +
                                      " stopped. Traffic is being held rather than sent in the clear -- disconnect "
                                      "to put your system proxy back."
                                : name + " stopped.";
        });
    });
    if (!current) return;
    push_log("supervisor", "error", name + " stopped unexpectedly");
    // The LAN share stays held (hold_traffic above): it keeps its port and
    // turns its clients away until the user disconnects or connects again.
    stop_connection_processes();
    advance_generation();
    {
        std::lock_guard lock(connection_mutex);
        connection.reset();
    }
    {
        std::lock_guard lock(hops_mutex);
        hops.reset();
    }
    if (held) {
        push_log("supervisor", "warn",
                 "the system proxy has been left pointing at the stopped carrier, so traffic fails instead of leaving "
                 "in the clear. Disconnect to put it back.");
        return;
    }
    restore_system_proxy();
}

void Inner::finish_failed_chained_start(std::uint64_t g, const std::string& reason, bool restart) {
    // A stop or a newer connection came in meanwhile and has done its own
    // work; its status stays.
    if (generation.load() != g) return;
    push_log("supervisor", "error", reason);
    bool held = false;
    {
        std::lock_guard lock(connection_mutex);
        if (connection && connection->generation == g) {
            held = restart && connection->profile.killSwitch && proxy_target_held();
            connection.reset();
        }
    }
    {
        std::lock_guard lock(hops_mutex);
        hops.reset();
    }
    hold_traffic(g);
    const FollowUps s = services_copy();
    // A share left open by the chain the exit change replaced.
    if (restart && s.lan_share) s.lan_share->stop();
    stop_connection_processes();
    change_status([&](CoreStatus& st) {
        st.state = "error";
        st.pid.reset();
        st.statusMessage.reset();
        st.lastError = reason;
        st.blocking = held;
    });
    // The system proxy is not touched: a failed first start never set it, and
    // the exit change either put it back already or holds it for the kill
    // switch until the user disconnects.
    if (held)
        push_log("supervisor", "warn",
                 "the system proxy has been left pointing at the stopped carrier, so traffic fails instead of leaving "
                 "in the clear. Disconnect to put it back.");
}

platform::Result<CoreStatus> Inner::change_exit_region(app::AppHandle& handle, const std::string& requested) {
    PsiphonSettings settings;
    settings.egressRegion = std::string(platform::trim_white_space(requested));
    if (auto valid = settings.validate(); !valid) return std::move(valid).take_error();
    const std::string region = settings.egressRegion;
    std::lock_guard serial(chained_start_mutex);
    CoreProfile copy;
    bool connected = false;
    // The connection's own generation, read with it: a stop that lands after
    // the lock is released has moved the generation on, and the restart
    // below must then fail as overtaken rather than run under the stop's.
    std::uint64_t g = 0;
    {
        std::lock_guard lock(connection_mutex);
        if (connection) {
            connection->profile.psiphon.egressRegion = region;
            copy = connection->profile.clone();
            g = connection->generation;
            connected = true;
        }
    }
    if (!connected) {
        std::lock_guard lock(status_mutex);
        return status;
    }
    if (!copy.carriers.contains(CarrierKind::psiphon))
        return platform::fail("the exit country is a Psiphon setting, and this connection is using " +
                              copy.carriers.label());
    const bool current = change_current_status(g, [&](CoreStatus& st) {
        st.state = "reconnecting";
        restart_reason =
            RestartReason{g, region.empty() ? "Moving to the best available exit" : "Moving the exit to " + region};
    });
    if (!current) return platform::fail(stopped_while_starting());
    push_log("supervisor", "info",
             region.empty() ? "moving the exit to the best available country" : "moving the exit to " + region);

    // While the carriers restart, the watchdog of this connection does not
    // count them as stopped.
    carriers_restarting.fetch_add(1);
    // With the kill switch on and the system proxy held, the proxy keeps
    // pointing at the program while the carriers restart (as a gateway change
    // does), at a bridge that holds traffic, so nothing leaves in the clear
    // and nothing dials the carriers' freed ports; the restarted chain
    // re-points it.
    hold_traffic(g);
    if (!(copy.killSwitch && proxy_target_held())) restore_system_proxy();
    stop_connection_processes();
    auto restarted = start_chained_connection(handle, copy, g);
    // Ended before the watchdog looks again, so a failed restart ends in
    // "error" with its own text rather than as a stopped hop.
    if (!restarted) finish_failed_chained_start(g, restarted.error(), true);
    carriers_restarting.fetch_sub(1);
    return restarted;
}

} // namespace core_supervisor

platform::Result<CoreStatus> CoreSupervisor::change_exit_region(app::AppHandle& app, const std::string& region) {
    return inner_->change_exit_region(app, region);
}
