#include "commands/bodies/bodies.hpp"
#include "commands/startup.hpp"
#include "core_supervisor/runtime_info.hpp"
#include "system_proxy/system_proxy.hpp"

namespace commands::bodies {

void register_runtime(Dispatcher& d) {
    d.add("runtime_info", Kind::sync, [](const Call&) -> Answer {
        // And whose proxy settings "Set the system proxy" changes, so the
        // page says what is true of this desktop.
        Json info = runtime_info();
        info["systemProxy"] = std::string(system_proxy::store_in_use());
        return info;
    });
    d.add("resuming_full_tunnel", Kind::sync, [](const Call&) -> Answer { return Json(resuming_full_tunnel()); });
}

} // namespace commands::bodies
