#include "commands/bodies/bodies.hpp"
#include "commands/bodies/unfinished.hpp"
#include "commands/profile_args.hpp"
#include "core_supervisor/core_locator.hpp"
#include "profile/records.hpp"

namespace commands::bodies {

void register_core(Dispatcher& d) {
    d.add("probe_core", Kind::task, "the core check", [](const Call& call) -> Answer {
        auto profile = read_optional_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        // The probe answers a CoreInfo even when its job fails: the page shows
        // the message as the core's state.
        return run_job(
            call.label, [&]() -> Answer { return write_core_info(core_supervisor::describe_core(call.app, *profile)); },
            [](std::string text) -> Answer {
                CoreInfo info;
                info.message = std::move(text);
                return write_core_info(info);
            });
    });
}

} // namespace commands::bodies
