/*
 * Registers the carrier search: the profile is read first, then the race runs as a job with the
 * supervisor and a set of services built for that call.
 */
#include "carrier_probe/carrier_probe.hpp"
#include "lib/commands/commands.hpp"
#include "lib/commands/unfinished.hpp"
#include "lib/profile_args.hpp"
#include "lib/startup.hpp"
#include "race/race.hpp"

namespace lib::commands {
namespace {

race::RaceServices race_services(const Call& call) {
    race::RaceServices services;
    // Copied into the lambda, because the probe is called after this function has returned.
    const app::Timings timings = call.app.timings();
    services.probe = [timings](const platform::SocketAddress& socks, const std::function<bool()>& should_stop) {
        return carrier_probe::doh_handshake_probe(socks, should_stop, timings);
    };
    // A borrowed pointer: the adapters must not be replaced while a race is running.
    services.adapters = &network_adapters();
    return services;
}

}  // namespace

void register_race(Dispatcher& d) {
    d.add("race_carriers", Kind::task, [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        return run_job("the search", [&]() -> Answer {
            auto result = race::race_carriers(call.app, *call.states.supervisor, *profile, race_services(call));
            if (!result) return std::move(result).take_error();
            return race::write_race_result(*result);
        });
    });
}

}  // namespace lib::commands
