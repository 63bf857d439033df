#include "commands/bodies/bodies.hpp"
#include "commands/startup.hpp"
#include "core_supervisor/runtime_info.hpp"

namespace commands::bodies {

void register_runtime(Dispatcher& d) {
    d.add("runtime_info", Kind::sync, [](const Call&) -> Answer { return runtime_info(); });
    d.add("resuming_full_tunnel", Kind::sync, [](const Call&) -> Answer { return Json(resuming_full_tunnel()); });
}

} // namespace commands::bodies
