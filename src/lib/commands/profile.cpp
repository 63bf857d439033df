/*
 * Registers loading and saving of the profile, both answering with the profile as JSON. The work
 * runs inside a wrapper that turns exceptions into labelled errors, while ordinary failures pass
 * through with their own text.
 */
#include <atomic>
#include <exception>

#include "core_supervisor/option_check.hpp"
#include "lib/commands/commands.hpp"
#include "lib/profile_args.hpp"
#include "profile/profile_file.hpp"

namespace lib::commands {
namespace {

// A body that fails instead of answering is reported with its action's label:
// "saving the profile did not finish: task 3 panicked with message \"...\"".
template <class Body>
Answer labelled(const char* label, Body&& body) {
    // Each lambda type gets its own copy of this template and so its own counter: loads and saves
    // are numbered separately, both from 1.
    static std::atomic<std::uint64_t> jobs{0};
    const std::uint64_t job = ++jobs;
    const std::string prefix = std::string(label) + " did not finish: task " + std::to_string(job) + " panicked";
    try {
        return body();
    } catch (const std::exception& e) {
        return platform::fail(prefix + " with message " + Json(std::string(e.what())).dump());
    } catch (...) {
        return platform::fail(prefix);
    }
}

}  // namespace

void register_profile(Dispatcher& d) {
    d.add("load_profile", Kind::task, [](const Call& call) -> Answer {
        return labelled("loading the profile", [&]() -> Answer {
            auto profile = load_profile(call.app);
            if (!profile) return std::move(profile).take_error();
            return profile->to_json_value();
        });
    });
    d.add("save_profile", Kind::task, [](const Call& call) -> Answer {
        // Read outside the wrapper, so a bad argument is reported as such and takes no job number.
        auto profile = deserialize_profile_arg(call);
        if (!profile) return std::move(profile).take_error();
        return labelled("saving the profile", [&]() -> Answer {
            auto saved = save_profile(call.app, *profile, core_supervisor::run_option_check);
            if (!saved) return std::move(saved).take_error();
            // Answers with what save_profile returned, not with the profile the page sent.
            return saved->to_json_value();
        });
    });
}

}  // namespace lib::commands
