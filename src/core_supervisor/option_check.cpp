/*
 * Locates the core, runs it with the check flag and the profile's TLS arguments, gathers its
 * output up to a deadline and has the reply parsed into the result.
 */
#include "core_supervisor/option_check.hpp"

#include "core_supervisor/core_locator.hpp"
#include "core_supervisor/core_locator_internal.hpp"
#include "tls_options/tls_options.hpp"

namespace core_supervisor {

platform::Result<void> run_option_check(const app::AppHandle& app, const CoreProfile& profile) {
    auto core = locate_core(app, profile.corePath);
    if (!core) return std::move(core).take_error();
    std::vector<std::string> args{"--check-options"};
    for (auto& a : core_tls_args(profile)) args.push_back(std::move(a));
    platform::ProcessSpec launch = core_process(*core, std::move(args));
    // Has to come before the spawn, because a child's environment is set when it starts.
    clear_tls_env_vars(launch);
    auto started = platform::spawn(launch);
    if (!started) return platform::fail("Cannot validate TLS settings: " + started.error());
    platform::Child& child = **started;
    platform::ChildOutput output(child, kCoreOutputLimit);
    const bool answered = output.read_output(platform::ChildOutput::Clock::now() + app.timings().option_check_deadline);
    // Placed ahead of the test of `answered`, so the timeout return cannot skip it; the text
    // already read is still held by `output`.
    child.terminate();
    if (!answered) return platform::fail("The core did not finish validating TLS settings");
    return read_option_check_reply(output.out());
}

} // namespace core_supervisor
