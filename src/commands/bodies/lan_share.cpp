/*
 * Connects the LAN share to the rest of the program through a context of callbacks, so that module
 * needs no direct knowledge of the supervisor or the chain. One command applies new settings and
 * the other reports the door's status.
 */
#include "lan_share/lan_share.hpp"
#include "commands/bodies/bodies.hpp"
#include "commands/profile_args.hpp"
#include "profile/records.hpp"

namespace commands::bodies {

void register_lan_share(Dispatcher& d) {
    d.add("set_lan_share", Kind::sync, [](const Call& call) -> Answer {
        auto settings = read_lan_settings_arg(call);
        if (!settings) return std::move(settings).take_error();
        CoreSupervisor& supervisor = *call.states.supervisor;
        const Chain& chain = *call.states.chain;
        LanShareContext context;
        context.record_settings = [&](const LanSettings& s) { supervisor.record_lan_settings(s); };
        // The chain engine's listener while it runs, else the tunnel's while
        // it is connected; an address that does not read as one is none.
        context.upstream = [&]() -> std::optional<platform::SocketAddress> {
            // The chain's listener wins whenever there is one. If its address does not parse, the
            // result is none and the tunnel's address is not tried, so LAN traffic does not slip
            // past the chain.
            if (auto listener = chain.listen_address()) return platform::SocketAddress::parse(*listener);
            if (auto socks = supervisor.connected_socks_address()) return platform::SocketAddress::parse(*socks);
            return std::nullopt;
        };
        context.log_info = [&](const std::string& line) { supervisor.push_log("supervisor", "info", line); };
        // The context lives only for this command, while the door belongs to the program's states
        // and stays between calls.
        auto status = set_lan_share(*call.states.door, *settings, context, call.app.timings());
        if (!status) return std::move(status).take_error();
        return write_lan_share_status(*status);
    });
    d.add("lan_share_status", Kind::sync,
          [](const Call& call) -> Answer { return write_lan_share_status(call.states.door->status()); });
}

} // namespace commands::bodies
