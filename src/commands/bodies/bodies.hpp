#pragma once
// Each area of the program registers its commands here; a command's body is
// one call into the module that owns the work.
#include "commands/dispatcher.hpp"

namespace commands::bodies {

void register_runtime(Dispatcher& d);      // runtime_info, resuming_full_tunnel
void register_lan_share(Dispatcher& d);    // set_lan_share, lan_share_status
void register_system_proxy(Dispatcher& d); // set_system_proxy
void register_core(Dispatcher& d);         // probe_core
void register_side_modes(Dispatcher& d);   // backup_identity, restore_identity, test_endpoint,
                                           // scan_endpoints, cancel_scan, save_report
void register_profile(Dispatcher& d);      // load_profile, save_profile
void register_supervisor(Dispatcher& d);   // start_core, stop_core, core_status, core_logs
void register_probes(Dispatcher& d);       // probe_latency, probe_carrier, speed_test, exit_info, fetch_bridges
void register_race(Dispatcher& d);         // race_carriers
void register_carriers(Dispatcher& d);     // carriers_available, psiphon_status, psiphon_notices,
                                           // tor_status, tor_log, set_psiphon_region

// The carrier names this installation can run (also the race's lanes).
Json carriers_available(const app::AppHandle& app);

void register_chain(Dispatcher& d); // chain_status, chain_nodes, chain_test, chain_select, set_full_tunnel,
                                    // set_chain, full_tunnel_is_permitted, restart_as_administrator

} // namespace commands::bodies
