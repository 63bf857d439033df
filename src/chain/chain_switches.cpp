#include "chain/chain_switches.hpp"

namespace chain {
namespace {

// The full tunnel did not come up: the choice is taken back and traffic is
// carried again as it was before, rather than held on an engine that never
// started.
void keep_the_way_before(CoreSupervisor& supervisor) {
    supervisor.record_full_tunnel(false);
    auto again = supervisor.repoint_traffic();
    if (!again || !*again) return; // said by the step itself
    if (const auto& engine = (*again)->engine)
        supervisor.push_log("supervisor", "info",
                            "the chain carries traffic as before, without the full tunnel, on " + *engine);
}

} // namespace

platform::Result<bool> set_full_tunnel(CoreSupervisor& supervisor, bool enabled) {
    if (!supervisor.record_full_tunnel(enabled)) return false;
    if (enabled && !supervisor.runs_elevated())
        return platform::fail(platform::ErrorKind::needs_administrator, std::string(kNeedsAdministrator));
    auto now = supervisor.repoint_traffic();
    if (!now) {
        if (enabled) keep_the_way_before(supervisor);
        return std::move(now).take_error();
    }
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
