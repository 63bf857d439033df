#pragma once
// The application-wide supervisor state. Filled in by the supervisor's own
// work; until then it answers as an idle supervisor.
#include "platform/result.hpp"

class CoreSupervisor {
public:
    CoreSupervisor() = default;
    CoreSupervisor(const CoreSupervisor&) = delete;
    CoreSupervisor& operator=(const CoreSupervisor&) = delete;

    // Ends a running endpoint scan; true when one was running.
    bool cancel_scan() { return false; }
    // Stops everything a connection started; safe to call any number of times.
    platform::Result<void> stop_all() { return {}; }
};
