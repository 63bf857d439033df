/*
 * Creates the long-lived states, stops them, and hands over to an elevated copy of the program.
 */
#include "lib/states.hpp"

namespace lib {

AppStates create_states() {
    AppStates s;
    s.supervisor = std::make_unique<CoreSupervisor>();
    s.chain = std::make_unique<Chain>();
    s.psiphon = std::make_unique<Psiphon>();
    s.tor = std::make_unique<Tor>();
    s.door = std::make_unique<LanDoor>();
    return s;
}

void stop_everything(AppStates& states) {
    states.supervisor->cancel_scan();
    (void)states.supervisor->stop_all();
}

platform::Result<void> restart_elevated(app::AppHandle& app, AppStates& states,
                                        const platform::ElevatedLauncher& launch) {
    auto started = platform::relaunch_elevated(launch);
    // The launch comes first: when it fails, nothing has been stopped and this copy carries on as
    // it was.
    if (!started) return started;
    stop_everything(states);
    app.request_exit(0);
    return {};
}

}  // namespace lib
