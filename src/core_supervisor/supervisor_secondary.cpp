// When the second device MASQUE in MASQUE needs is registered: once per run of
// the program, while its file is missing, on a connection thread.
#include "core_supervisor/supervisor_internal.hpp"

namespace core_supervisor {

void Inner::ensure_secondary_identity(app::AppHandle& handle, const std::shared_ptr<SecondaryIdentityService>& service,
                                      const CoreProfile& profile) {
    if (!service || secondary_guard.load()) return;
    if (!service->missing(handle.paths())) return;
    if (secondary_guard.exchange(true)) return;
    start_thread([self = shared_from_this(), service, &handle, copy = profile.clone()]() mutable {
        const SecondaryIdentityService::Wait wait = [&self](std::chrono::milliseconds period) {
            std::unique_lock lock(self->wake_mutex);
            return self->wake.wait_for(lock, period, [&] { return self->ending; });
        };
        const SecondaryIdentityService::Log log = [&self](std::string_view level, std::string message) {
            self->push_log("supervisor", level, std::move(message));
        };
        service->run(handle, std::move(copy), wait, log);
    });
}

}  // namespace core_supervisor
