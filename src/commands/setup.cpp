#include "commands/setup.hpp"

#include <iostream>
#include <memory>

#include "chain/chain_service.hpp"
#include "commands/carrier_services.hpp"
#include "commands/full_tunnel_permission.hpp"
#include "lan_share/lan_share_service.hpp"
#include "latency/tunnel_probe.hpp"
#include "mim_identity/mim_identity.hpp"
#include "platform/atomic_file.hpp"
#include "platform/open_files.hpp"
#include "system_proxy/system_proxy.hpp"

namespace commands {

void run_setup(app::AppHandle& app, AppStates& states) {
    // Busy listeners may hold many connections: every descriptor the system
    // allows is ours to use.
    if (auto limit = platform::raise_open_file_limit(); !limit)
        std::cerr << "could not raise the open-file limit: " << limit.error() << std::endl;

    // What writes cut short by a kill left behind in the program's folder:
    // nothing of this run has written yet.
    platform::remove_stale_temporaries(app.paths().app_dir, std::filesystem::file_time_type::clock::now());

    // Step 1: the user's proxy settings that a run which ended without
    // restoring left in the backup file go back before anything else runs;
    // then the system proxy is wired into the supervisor with the rest.
    // The desktop's own proxy settings where GNOME's schema is installed,
    // else the settings file of the program's own.
    std::shared_ptr<platform::InternetSettings> settings = system_proxy::internet_settings_of(app);
    std::shared_ptr<platform::GnomeProxySettings> gnome =
        platform::gnome_proxy_settings([supervisor = states.supervisor.get()](const std::string& text) {
            std::cerr << text << std::endl;
            supervisor->push_log("supervisor", "warn", text);
        });
    auto restored = system_proxy::restore_proxy_left_by_earlier_run(
        app, *settings, gnome.get(), [](const std::string& text) { std::cerr << text << std::endl; });
    if (!restored) std::cerr << "could not restore the system proxy: " << restored.error() << std::endl;
    else if (*restored) std::cerr << "restored the system proxy left by an earlier run" << std::endl;
    core_supervisor::FollowUps follow_ups;
    follow_ups.system_proxy = std::make_shared<system_proxy::SystemProxy>(app, *states.supervisor, settings, gnome);

    // The LAN share follows the tunnel: it opens, and takes each new upstream,
    // as connections come up.
    follow_ups.lan_share = lan_share_service(*states.door, app.timings());
    states.door->set_warning_log([supervisor = states.supervisor.get()](const std::string& line) {
        supervisor->push_log("supervisor", "warn", line);
    });

    // Psiphon and Tor: the hops of chained connections, stopped with them.
    follow_ups.psiphon = psiphon_service(app, *states.psiphon);
    follow_ups.tor = tor_service(app, *states.tor);
    follow_ups.secondary = std::make_shared<mim_identity::SecondaryIdentity>();

    // The health check measures the tunnel with the round-trip probe.
    follow_ups.probe = latency::tunnel_probe(app.timings());

    // The chain engine follows a direct connection when the chain or the full
    // tunnel wants it, and stops with everything else.
    follow_ups.chain = chain_engine_service(*states.chain, app, *states.supervisor);
    // Whether the full tunnel may create its device: root, an engine given
    // the capability, or the permission given in this run.
    follow_ups.elevation = full_tunnel_permission_check(app, states);
    states.supervisor->wire(std::move(follow_ups));

    // Step 3: the log emitter, which sends "core-logs" and "core-status".
    states.supervisor->start_log_emitter(app);
}

} // namespace commands
