#include "chain/chain_switches.hpp"

namespace chain {

platform::Result<bool> set_full_tunnel(CoreSupervisor& supervisor, bool enabled) {
    if (!supervisor.record_full_tunnel(enabled)) return false;
    if (enabled && !supervisor.runs_elevated()) return platform::fail(std::string(kNeedsAdministrator));
    auto now = supervisor.repoint_traffic();
    if (!now) return std::move(now).take_error();
    if (!*now) return false;
    const auto& engine = (*now)->engine;
    if (!engine) supervisor.push_log("supervisor", "info", "full tunnel stopped");
    else
        supervisor.push_log("supervisor", "info",
                            (*now)->device ? "full tunnel is up; every application is captured, listener on " + *engine
                                           : "full tunnel stopped; listener on " + *engine);
    return (*now)->device;
}

platform::Result<bool> set_chain(CoreSupervisor& supervisor, const ChainSettings& settings) {
    std::optional<std::string> engine;
    bool through_tunnel = true;
    if (supervisor.record_chain_settings(settings)) {
        auto now = supervisor.repoint_traffic();
        if (!now) return std::move(now).take_error();
        if (*now) engine = (*now)->engine;
    } else {
        auto alone = supervisor.run_chain_alone(settings);
        if (!alone) return std::move(alone).take_error();
        engine = *alone;
        through_tunnel = false;
    }
    if (!engine) return false;
    // Given hops, the configuration dials every node through the last one;
    // without them (the chain alone, not dialling through a tunnel) the nodes
    // are dialled directly.
    supervisor.push_log("supervisor", "info",
                        "chain listening on " + *engine +
                            (through_tunnel ? "; every node dials through the tunnel" : "; every node dials directly"));
    return true;
}

} // namespace chain
