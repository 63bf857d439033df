/*
 * Turns the page's chain commands into calls on the chain, the supervisor and the switches in
 * chain_switches.hpp. Each body reads its arguments first and returns at the first error, so a bad
 * argument changes nothing. Commands without a value to report answer null on success.
 */
#include "chain/chain.hpp"
#include "chain/chain_switches.hpp"
#include "commands/args.hpp"
#include "commands/bodies/bodies.hpp"
#include "commands/full_tunnel_permission.hpp"
#include "commands/profile_args.hpp"
#include "commands/states.hpp"
#include "profile/records.hpp"

namespace commands::bodies {

void register_chain(Dispatcher& d) {
    d.add("chain_status", Kind::task, [](const Call& call) -> Answer {
        // The address is read once and the running flag derived from it, so the two cannot
        // disagree within one reply.
        const auto address = call.states.chain->listen_address();
        return write_chain_status(ChainStatus{address.has_value(), address});
    });
    d.add("chain_nodes", Kind::task, [](const Call& call) -> Answer {
        // QUIC fits when nothing carries the nodes, or every hop passes its datagrams.
        bool quic_ok = true;
        // One hop without UDP is enough to rule QUIC out: hops with udp true, false, true give
        // false. With no hops at all the loop does not run and the answer stays true.
        if (const auto hops = call.states.supervisor->chain_hops())
            for (const auto& hop : *hops) quic_ok = quic_ok && hop.udp;
        auto nodes = call.states.chain->nodes(quic_ok);
        if (!nodes) return std::move(nodes).take_error();
        return write_chain_nodes(*nodes);
    });
    d.add("chain_test", Kind::task, [](const Call& call) -> Answer {
        auto source = read_string_arg(call, "source");
        if (!source) return std::move(source).take_error();
        auto node = read_string_arg(call, "node");
        if (!node) return std::move(node).take_error();
        // There are three outcomes: an error when the test could not be done, null when it gave no
        // delay, and otherwise the delay as a number.
        auto delay = call.states.chain->test_node(*source, *node);
        if (!delay) return std::move(delay).take_error();
        return *delay ? Json(**delay) : Json(nullptr);
    });
    d.add("chain_select", Kind::task, [](const Call& call) -> Answer {
        auto node = read_string_arg(call, "node");
        if (!node) return std::move(node).take_error();
        if (auto done = call.states.chain->select_node(*node); !done) return std::move(done).take_error();
        return Json(nullptr);
    });
    d.add("set_full_tunnel", Kind::task, [](const Call& call) -> Answer {
        auto enabled = read_bool_arg(call, "enabled");
        if (!enabled) return std::move(enabled).take_error();
        // The reply is the state reached, not an echo of `enabled`: asking for the tunnel without
        // a connection succeeds with false.
        auto on = chain::set_full_tunnel(*call.states.supervisor, *enabled);
        if (!on) return std::move(on).take_error();
        return Json(*on);
    });
    d.add("set_chain", Kind::task, [](const Call& call) -> Answer {
        // The whole settings argument is read before anything is switched, so settings that cannot
        // be read leave the running engine alone.
        auto settings = read_chain_settings_arg(call);
        if (!settings) return std::move(settings).take_error();
        // False is a success too: nothing needs the engine and it was stopped. Only a failure
        // comes back as an error.
        auto running = chain::set_chain(*call.states.supervisor, *settings);
        if (!running) return std::move(running).take_error();
        return Json(*running);
    });
    d.add("full_tunnel_is_permitted", Kind::sync,
          [](const Call& call) -> Answer { return Json(full_tunnel_is_permitted(call.app, call.states)); });
    // Waits while the permission prompt is open, so it runs on the blocking
    // pool and the window stays live meanwhile. The program goes on after it,
    // whatever the answer.
    d.add("restart_as_administrator", Kind::task, [](const Call& call) -> Answer {
        // Null means the permission is there now; a refused prompt comes back as an error. The
        // full tunnel itself is not switched on here.
        auto allowed = ask_for_full_tunnel_permission(call.app, call.states);
        if (!allowed) return std::move(allowed).take_error();
        return Json(nullptr);
    });
}

} // namespace commands::bodies
