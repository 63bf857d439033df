/*
 * Registers loading and saving of the profile. Both do their file work inside run_job and answer
 * with the profile as JSON.
 */
#include "commands/bodies/bodies.hpp"
#include "commands/bodies/unfinished.hpp"
#include "commands/profile_args.hpp"
#include "core_supervisor/option_check.hpp"
#include "profile/profile_file.hpp"

namespace commands::bodies {

void register_profile(Dispatcher& d) {
    d.add("load_profile", Kind::task, "loading the profile", [](const Call& call) -> Answer {
        return run_job(call.label, [&]() -> Answer {
            CoreSupervisor& supervisor = *call.states.supervisor;
            // The callback puts the loader's remarks in the supervisor's log as warnings; they do
            // not make the load fail.
            auto profile = load_profile(
                call.app, [&](const std::string& sentence) { supervisor.push_log("supervisor", "warn", sentence); });
            if (!profile) return std::move(profile).take_error();
            return profile->to_json_value();
        });
    });
    d.add("save_profile", Kind::task, "saving the profile", [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        return run_job(call.label, [&]() -> Answer {
            // The option check is passed in as a function, so the profile module does not depend
            // on the core's code. The reply is built from what save_profile returns, not from the
            // argument, so the page shows the profile as saved.
            auto saved = save_profile(call.app, *profile, core_supervisor::run_option_check);
            if (!saved) return std::move(saved).take_error();
            return saved->to_json_value();
        });
    });
}

} // namespace commands::bodies
