// When the second device MASQUE in MASQUE needs is registered: once per run
// of the program, while its file is missing, on a connection thread, and
// only beside a connection of Velcor alone.
#include "core_supervisor/supervisor_internal.hpp"

namespace core_supervisor {

void Inner::ensure_secondary_identity(app::AppHandle& handle, const std::shared_ptr<SecondaryIdentityService>& service,
                                      const CoreProfile& profile) {
    if (!service || second_device.begun()) return;
    if (!service->missing(handle.paths())) return;
    // The registration run dials out on its own. Behind another carrier a
    // core runs only MASQUE over HTTP/2 through the hop in front, and the
    // registration needs MASQUE in MASQUE, so it cannot go through the
    // chain; beside the chain it would leave from the user's own address,
    // which the chain is there to hide. It waits for a connection of Velcor
    // alone (nothing is begun here).
    if (!profile.carriers.core_alone()) {
        const std::uint64_t g = generation.load();
        if (second_device.first_left_out(g))
            push_log("supervisor", "info",
                     "the second device MASQUE-in-MASQUE needs is not registered during this connection: its "
                     "registration cannot go through " +
                         profile.carriers.label() +
                         ", and around it it would leave from this computer's own address. It is registered on a "
                         "later connection with Velcor alone.");
        return;
    }
    if (!second_device.begin()) return;
    // It belongs to this connection: a stop or the next connection ends it
    // (the next may be a chain, beside which it would dial from this
    // computer's own address), and a later connection of Velcor alone may
    // start it again.
    const std::uint64_t g = generation.load();
    start_thread([self = shared_from_this(), service, &handle, copy = profile.clone(), g]() mutable {
        bool cut_short = false;
        const SecondaryIdentityService::Wait wait = [&self, &cut_short, g](std::chrono::milliseconds period) {
            std::unique_lock lock(self->wake_mutex);
            const bool over =
                self->wake.wait_for(lock, period, [&] { return self->ending || self->generation.load() != g; });
            if (over && !self->ending) cut_short = true;
            return over;
        };
        const platform::LogLine log = [&self](std::string_view level, std::string message) {
            self->push_log("supervisor", level, std::move(message));
        };
        service->run(handle, std::move(copy), wait, log);
        if (cut_short) self->second_device.cut_short();
    });
}

} // namespace core_supervisor
