/*
 * Fills the dispatcher by calling one registration function per group of commands. Dispatcher::add
 * overwrites an entry of the same name, so a name used twice keeps the later body.
 */
#include "commands/bodies/bodies.hpp"
#include "commands/dispatcher.hpp"

namespace commands {

void register_commands(Dispatcher& d) {
    bodies::register_runtime(d);
    bodies::register_lan_share(d);
    bodies::register_system_proxy(d);
    bodies::register_core(d);
    bodies::register_side_modes(d);
    bodies::register_profile(d);
    bodies::register_supervisor(d);
    bodies::register_chain(d);
    bodies::register_probes(d);
    bodies::register_race(d);
    bodies::register_carriers(d);
}

} // namespace commands
