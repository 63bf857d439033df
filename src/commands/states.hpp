#pragma once
// The five application-wide states. Created once, in this order, before any
// window opens, and kept until the process ends.
#include <memory>

#include "chain/chain.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "lan_share/lan_share.hpp"
#include "psiphon/psiphon.hpp"
#include "tor/tor.hpp"

namespace commands {

struct AppStates {
    std::unique_ptr<CoreSupervisor> supervisor;
    std::unique_ptr<Chain> chain;
    std::unique_ptr<Psiphon> psiphon;
    std::unique_ptr<Tor> tor;
    std::unique_ptr<LanDoor> door;
};

// CoreSupervisor, Chain, Psiphon, Tor, LanDoor: in that order.
AppStates create_states();

// Everything the program stops on its ways out, in order: a search for a
// way out (no later one starts), the endpoint scan, then all a connection
// started. Errors are dropped; calling it again does nothing.
void stop_everything(AppStates& states);

} // namespace commands
