/*
 * Registers the commands that start and stop the core and read its status and log. Starting and
 * stopping are tasks on threads of their own, while the two readers answer on the caller's thread.
 * Start, stop and status all answer through core_status_reply, so the page reads one shape.
 */
#include "commands/bodies/bodies.hpp"
#include "commands/bodies/unfinished.hpp"
#include "commands/profile_args.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "profile/records.hpp"

namespace commands::bodies {

void register_supervisor(Dispatcher& d) {
    d.add("start_core", Kind::task, "starting the core", [](const Call& call) -> Answer {
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        return run_job(call.label, [&]() -> Answer {
            // Tasks may reach the supervisor in another order than the page made the calls, so
            // `asked` goes along to tell which came first; disconnect gets it too.
            auto status = call.states.supervisor->connect(call.app, std::move(*profile), call.asked);
            if (!status) return std::move(status).take_error();
            return core_status_reply(*status);
        });
    });
    d.add("stop_core", Kind::task, "stopping the core", [](const Call& call) -> Answer {
        return run_job(call.label, [&]() -> Answer {
            auto status = call.states.supervisor->disconnect(call.asked);
            if (!status) return std::move(status).take_error();
            return core_status_reply(*status);
        });
    });
    d.add("core_status", Kind::sync,
          [](const Call& call) -> Answer { return core_status_reply(call.states.supervisor->status()); });
    d.add("core_logs", Kind::sync,
          [](const Call& call) -> Answer { return write_log_entries(call.states.supervisor->log().entries()); });
}

} // namespace commands::bodies
