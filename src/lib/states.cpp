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

}  // namespace lib
