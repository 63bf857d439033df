/*
 * Registers the command that examines the core for an optional profile. An unreadable profile is
 * answered as an error, but an exception from the examination becomes an ordinary CoreInfo with
 * the failure in its message.
 */
#include <atomic>
#include <exception>

#include "core_supervisor/core_locator.hpp"
#include "lib/commands/commands.hpp"
#include "lib/profile_args.hpp"
#include "profile/records.hpp"

namespace lib::commands {

namespace {

// The probe answers a CoreInfo even when its job fails: the page shows the
// message as the core's state.
CoreInfo unfinished_probe(std::uint64_t job, const std::exception* failure) {
    CoreInfo info;
    info.message = "the core check did not finish: task " + std::to_string(job) + " panicked";
    // Dumping the text as JSON puts it in quotes and escapes any inside it.
    if (failure) info.message += " with message " + Json(std::string(failure->what())).dump();
    return info;
}

}  // namespace

void register_core(Dispatcher& d) {
    d.add("probe_core", Kind::task, [](const Call& call) -> Answer {
        // Shared by all calls and atomic, since each task command runs on its own thread; calls
        // refused for their profile take no number.
        static std::atomic<std::uint64_t> jobs{0};
        auto profile = read_optional_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        const std::uint64_t job = ++jobs;
        try {
            return write_core_info(core_supervisor::describe_core(call.app, *profile));
        } catch (const std::exception& e) {
            return write_core_info(unfinished_probe(job, &e));
        } catch (...) {
            return write_core_info(unfinished_probe(job, nullptr));
        }
    });
}

}  // namespace lib::commands
