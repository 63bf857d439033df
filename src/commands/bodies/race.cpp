/*
 * Registers the carrier race and gathers what it needs from the program: ways to start Psiphon and
 * Tor, a probe and the network adapters. The race itself sees only the WayOut interface and a
 * probe function. CarrierWay wraps the program's own carrier objects, so a race starts and stops
 * the same Psiphon and Tor that a normal connection uses.
 */
#include "race/race.hpp"
#include "carrier_probe/carrier_probe.hpp"
#include "commands/bodies/bodies.hpp"
#include "commands/bodies/unfinished.hpp"
#include "commands/profile_args.hpp"
#include "commands/startup.hpp"
#include "psiphon/psiphon.hpp"
#include "tor/tor.hpp"

namespace commands::bodies {
namespace {

// Psiphon or Tor as a lane starts it: the lane profile's own settings for
// it, no upstream. Made only for a carrier this installation has.
template <class Carrier, auto Settings>
class CarrierWay final : public race::WayOut {
public:
    CarrierWay(app::AppHandle& app, Carrier& carrier) : app_(app), carrier_(carrier) {}
    platform::Result<std::string> start(const CoreProfile& lane_profile) override {
        // Settings is a pointer to a member of CoreProfile, so the same code reads
        // lane_profile.psiphon for one carrier and lane_profile.tor for the other.
        auto socks = carrier_.start(app_, lane_profile.*Settings, std::nullopt);
        if (!socks) return std::move(socks).take_error();
        return socks->to_string();
    }
    void stop() override { carrier_.stop(); }

private:
    // Both are borrowed, so the app and the carrier must outlive the way.
    app::AppHandle& app_;
    Carrier& carrier_;
};

race::RaceServices race_services(const Call& call) {
    race::RaceServices services;
    // Uses the same list that the page gets, so the race offers no carrier that carriers_available
    // leaves out. A carrier not in it keeps its service unset.
    const Json installed = carriers_available(call.app);
    auto has = [&](CarrierKind kind) {
        return std::find(installed.begin(), installed.end(), Json(std::string(carrier_kind_name(kind)))) !=
               installed.end();
    };
    if (has(CarrierKind::psiphon))
        services.psiphon = std::make_shared<CarrierWay<Psiphon, &CoreProfile::psiphon>>(call.app, *call.states.psiphon);
    if (has(CarrierKind::tor))
        services.tor = std::make_shared<CarrierWay<Tor, &CoreProfile::tor>>(call.app, *call.states.tor);
    // Copied into the probe, which therefore does not depend on `call` when the race runs it
    // later.
    const app::Timings timings = call.app.timings();
    services.probe = [timings](const platform::SocketAddress& socks, const std::function<bool()>& should_stop) {
        return carrier_probe::doh_handshake_probe(socks, should_stop, timings);
    };
    services.adapters = &network_adapters();
    return services;
}

} // namespace

void register_race(Dispatcher& d) {
    d.add("race_carriers", Kind::task, "the search", [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        return run_job(call.label, [&]() -> Answer {
            // The services are built inside the job, so what is installed is checked when the race
            // begins.
            auto result = race::race_carriers(call.app, *call.states.supervisor, *profile, race_services(call));
            if (!result) return std::move(result).take_error();
            return race::write_race_result(*result);
        });
    });
}

} // namespace commands::bodies
