#pragma once
// The application-wide supervisor state. Filled in by the supervisor's own
// work; until then it answers as an idle supervisor.
#include <memory>
#include <string>

#include "core_supervisor/follow_ups.hpp"
#include "platform/result.hpp"

class CoreSupervisor {
public:
    CoreSupervisor() = default;
    CoreSupervisor(const CoreSupervisor&) = delete;
    CoreSupervisor& operator=(const CoreSupervisor&) = delete;

    // Adds one entry to the program's log; callable from any thread.
    void push_log(const std::string& stream, const std::string& level, std::string message) {
        (void)stream, (void)level, (void)message;
    }
    // Clears the status's blocking flag (marking the status changed when it was set).
    void clear_blocking() {}
    // The system proxy the supervisor points at the tunnel; wired at start-up.
    void set_system_proxy(std::shared_ptr<core_supervisor::SystemProxyService> service) { (void)service; }

    // Ends a running endpoint scan; true when one was running.
    bool cancel_scan() { return false; }
    // Stops everything a connection started; safe to call any number of times.
    platform::Result<void> stop_all() { return {}; }
};
