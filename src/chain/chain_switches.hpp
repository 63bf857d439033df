#pragma once
// The full tunnel and the exit chain switched while the program runs: the
// choice is stored on the active connection, the engine started again (or
// stopped), and the LAN share and the system proxy pointed at whatever now
// carries traffic. Everything goes through the services wired into the
// supervisor.
#include "core_supervisor/core_supervisor.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"

namespace chain {

inline constexpr std::string_view kNeedsAdministrator = "needs-administrator";

// true: the engine runs with the network device; false: it runs without it,
// or nothing needs it, or there is no connection (yet) to carry. Fails with
// "needs-administrator" when the device is asked for and this copy may not
// create one, or with the engine's own text.
platform::Result<bool> set_full_tunnel(CoreSupervisor& supervisor, bool enabled);

// true: the engine was started and runs with `settings`; false: nothing
// needs it and it was stopped. Fails with the engine's own text.
platform::Result<bool> set_chain(CoreSupervisor& supervisor, const ChainSettings& settings);

} // namespace chain
