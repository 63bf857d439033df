/*
 * Registers the commands that measure or fetch something through the running connection. Each
 * first works out which SOCKS address to use, then does the network work inside run_job. The
 * latency, carrier and speed commands use the connected tunnel; the exit lookup prefers the chain
 * engine, and the bridge request takes whatever the supervisor says carries traffic. A missing
 * tunnel is null for the two probes but an error for the speed test and the exit lookup.
 */
#include <cmath>

#include "carrier_probe/carrier_probe.hpp"
#include "commands/args.hpp"
#include "commands/bodies/bodies.hpp"
#include "commands/bodies/unfinished.hpp"
#include "latency/latency.hpp"
#include "moat/moat.hpp"
#include "profile/records.hpp"

namespace commands::bodies {
namespace {

// The tunnel's listener while connected: nullopt when the status is not
// "connected", an error when its socksAddress is not a numeric address.
platform::Result<std::optional<platform::SocketAddress>> connected_tunnel(const Call& call) {
    // Callers have to test twice: first the result for an error, then the optional inside it for a
    // tunnel. Only after both may they use **tunnel.
    const auto text = call.states.supervisor->connected_socks_address();
    if (!text) return std::optional<platform::SocketAddress>();
    auto address = platform::SocketAddress::parse(*text);
    if (!address) return platform::fail("the proxy address " + *text + " cannot be parsed");
    return address;
}

Json milliseconds_or_null(const std::optional<double>& ms) {
    // JSON has no infinity or NaN, so these become null just as a missing value does: 12.5 stays
    // 12.5, infinity turns into null.
    return ms && std::isfinite(*ms) ? Json(*ms) : Json(nullptr);
}

} // namespace

void register_probes(Dispatcher& d) {
    d.add("probe_latency", Kind::task, "the latency probe", [](const Call& call) -> Answer {
        auto tunnel = connected_tunnel(call);
        if (!tunnel) return std::move(tunnel).take_error();
        // The page gets the same null here as for a probe without a usable time, so null alone
        // does not tell it whether a tunnel exists.
        if (!*tunnel) return Json(nullptr);
        return run_job(call.label, [&]() -> Answer {
            return milliseconds_or_null(latency::latency_probe(**tunnel, call.app.timings()));
        });
    });
    d.add("probe_carrier", Kind::task, "the carrier probe", [](const Call& call) -> Answer {
        auto tunnel = connected_tunnel(call);
        if (!tunnel) return std::move(tunnel).take_error();
        if (!*tunnel) return Json(nullptr);
        return run_job(call.label, [&]() -> Answer {
            // Never asked to stop, so both hosts may be tried.
            auto probed = carrier_probe::doh_handshake_probe(**tunnel, {}, call.app.timings());
            // The reply is the reason for a failure, so null stands for a probe that succeeded.
            // The early return above gives null as well when there is no tunnel.
            return probed ? Json(nullptr) : Json(probed.error());
        });
    });
    d.add("speed_test", Kind::task, "the speed test", [](const Call& call) -> Answer {
        auto tunnel = connected_tunnel(call);
        if (!tunnel) return std::move(tunnel).take_error();
        // Unlike the probes, this reports the missing tunnel as an error, with a sentence that
        // tells the user what to do.
        if (!*tunnel) return platform::fail("connect first — there is no tunnel to measure");
        return run_job(call.label, [&]() -> Answer {
            auto result = latency::run_speed_test(**tunnel, call.app.timings());
            if (!result) return std::move(result).take_error();
            return write_speed_result(*result);
        });
    });
    d.add("exit_info", Kind::task, "the lookup", [](const Call& call) -> Answer {
        // Through the chain engine while it runs, whatever the status says.
        std::optional<platform::SocketAddress> upstream;
        bool chained = false;
        if (auto engine = call.states.chain->listen_address()) {
            upstream = platform::SocketAddress::parse(*engine);
            // An engine address that does not parse ends the command. Falling back to the tunnel
            // would show the exit in front of the chain as if it were the final one.
            if (!upstream) return platform::fail("the proxy address " + *engine + " cannot be parsed");
            chained = true;
        } else {
            auto tunnel = connected_tunnel(call);
            if (!tunnel) return std::move(tunnel).take_error();
            if (!*tunnel) return platform::fail("connect first — there is nothing to look up");
            upstream = *tunnel;
        }
        return run_job(call.label, [&]() -> Answer {
            // `upstream` is set by now, since each branch above either filled it or returned.
            // `chained` tells the lookup which of the two it goes through.
            auto info = latency::exit_trace(*upstream, chained, call.app.timings());
            if (!info) return std::move(info).take_error();
            return write_exit_info(*info);
        });
    });
    d.add("fetch_bridges", Kind::task, "the bridge request", [](const Call& call) -> Answer {
        auto country = read_string_arg(call, "country");
        if (!country) return std::move(country).take_error();
        // Through whatever carries traffic now; straight out when nothing does.
        std::optional<platform::SocketAddress> upstream;
        // An empty `upstream` means a direct request, so an address that does not parse must be an
        // error: ignoring it would send the request outside the tunnel.
        if (auto hop = call.states.supervisor->tunnel_socks_address()) {
            upstream = platform::SocketAddress::parse(hop->socks);
            if (!upstream) return platform::fail("the proxy address " + hop->socks + " cannot be parsed");
        }
        return run_job(call.label, [&]() -> Answer {
            auto lines = moat::fetch_moat_bridges(*country, upstream, call.app.timings());
            if (!lines) return std::move(lines).take_error();
            return Json(*lines);
        });
    });
}

} // namespace commands::bodies
