#include "commands/states.hpp"

namespace commands {

AppStates create_states() {
    AppStates s;
    s.supervisor = std::make_unique<CoreSupervisor>();
    s.chain = std::make_unique<Chain>();
    // The carriers log into the program's log, which the supervisor keeps;
    // the supervisor outlives them (the states go in reverse order).
    CoreSupervisor* supervisor = s.supervisor.get();
    s.psiphon = std::make_unique<Psiphon>([supervisor](std::string_view level, std::string message) {
        supervisor->push_log("psiphon", level, std::move(message));
    });
    s.tor = std::make_unique<Tor>([supervisor](std::string_view level, std::string message) {
        supervisor->push_log("tor", level, std::move(message));
    });
    s.door = std::make_unique<LanDoor>();
    return s;
}

void stop_everything(AppStates& states) {
    // A search for a way out runs its own trial cores and starts Psiphon and
    // Tor: it ends first, so nothing it would still start outlives the rest.
    states.supervisor->cancel_search();
    states.supervisor->scans().cancel();
    (void)states.supervisor->stop_all();
    // stop_all ends them through the services wired at setup; a run that
    // never got that far still ends its carriers here.
    states.psiphon->stop();
    states.tor->stop();
}

} // namespace commands
