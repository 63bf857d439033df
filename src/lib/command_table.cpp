/*
 * Fills the dispatcher with every command group listed here; it keeps bodies by name, so a name
 * added twice keeps the later one.
 */
#include "lib/commands/commands.hpp"
#include "lib/dispatcher.hpp"

namespace lib {

void register_commands(Dispatcher& d) {
    commands::register_runtime(d);
    commands::register_lan_share(d);
    commands::register_system_proxy(d);
    commands::register_core(d);
    commands::register_side_modes(d);
    commands::register_profile(d);
    commands::register_supervisor(d);
    commands::register_chain(d);
    commands::register_probes(d);
    commands::register_race(d);
    commands::register_carriers(d);
}

}  // namespace lib
