/*
 * Registers the sync command that switches the system proxy: it reads `enabled`, answers an error
 * if that fails, else set_system_proxy's result as JSON.
 */
#include "system_proxy/system_proxy.hpp"
#include "commands/args.hpp"
#include "commands/bodies/bodies.hpp"

namespace commands::bodies {

void register_system_proxy(Dispatcher& d) {
    d.add("set_system_proxy", Kind::sync, [](const Call& call) -> Answer {
        auto enabled = read_bool_arg(call, "enabled");
        if (!enabled) return std::move(enabled).take_error();
        return Json(system_proxy::set_system_proxy(*call.states.supervisor, *enabled));
    });
}

} // namespace commands::bodies
