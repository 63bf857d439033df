/*
 * Checks for the second identity file and, when asked, runs the core just long enough to have it
 * written. The run goes through a changed copy of the profile, then polls for the file until it
 * appears, the core ends, the caller's wait says stop or the deadline passes. The core is then
 * terminated in each case, and one log line tells the outcome.
 */
#include "mim_identity/mim_identity.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core_supervisor/core_command.hpp"
#include "core_supervisor/core_locator.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace mim_identity {

std::filesystem::path secondary_identity_file(const app::Paths& paths) {
    return paths.app_dir / "identity" / "velcor-masque-secondary.toml";
}

bool SecondaryIdentity::missing(const app::Paths& paths) {
    // Without an application directory there is no place to look, so nothing is reported missing.
    if (paths.app_dir.empty()) return false;
    std::error_code ec;
    // A lookup that fails also gives false: only a clear "not there" counts as missing.
    return !std::filesystem::exists(secondary_identity_file(paths), ec) && !ec;
}

void SecondaryIdentity::run(app::AppHandle& handle, CoreProfile profile, const Wait& wait,
                            const platform::LogLine& log) {
    const auto file = secondary_identity_file(handle.paths());
    profile.protocol = "mim";
    const auto port = platform::free_loopback_port();
    // Failures up to the spawn return without a log line.
    if (!port) return;
    profile.socksAddress = "127.0.0.1:" + std::to_string(*port);
    auto core = core_supervisor::locate_core(handle, profile.corePath);
    if (!core) return;
    auto command = core_supervisor::build_core_command(handle, profile, *core);
    if (!command) return;
    // Nothing reads this run's output, so it goes nowhere rather than into a
    // pipe that would fill and stall the core.
    command->pipe_output = false;
    auto spawned = platform::spawn(*command);
    if (!spawned) return;
    auto& child = **spawned;
    const auto deadline = std::chrono::steady_clock::now() + handle.timings().secondary_identity_deadline;
    bool written = false;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {
            written = true;
            break;
        }
        if (child.try_wait()) break;
        // True from the wait means stop early, which is then logged like a failed registration.
        if (wait(handle.timings().secondary_identity_poll)) break;
    }
    child.terminate();
    if (written)
        log("info",
            "registered the second device MASQUE-in-MASQUE needs, so it is ready on a network that blocks a single "
            "hop");
    else
        log("warn",
            "could not register the second device MASQUE-in-MASQUE would need; it will be tried again after a later "
            "connection");
}

} // namespace mim_identity
