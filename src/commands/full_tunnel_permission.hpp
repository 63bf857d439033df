#pragma once
// The full tunnel's permission as the commands see it: whether it is there
// (full_tunnel_is_permitted, set_full_tunnel's test, and a reconnection's),
// and asking for it (restart_as_administrator). The window never runs as
// root; only the chain engine that opens the network device gets the
// permission, through the tunnel launcher (chain/chain_tunnel.hpp).
#include <filesystem>
#include <memory>
#include <optional>

#include "app_handle/app_handle.hpp"
#include "commands/states.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "platform/result.hpp"

namespace commands {

// Through what the permission is asked for. pkexec is looked up on PATH; the
// tunnel launcher in libexec/corbellane/ beside the executable's folder (as
// installed) or under it (the build tree). The headless harness names its own.
struct PermissionPrograms {
    std::filesystem::path pkexec = "pkexec";
    std::optional<std::filesystem::path> launcher;
};
// Set before any command runs.
void set_permission_programs(PermissionPrograms programs);

// This copy runs as root, or the chain engine's file carries the capability
// to create the network device (given by the installer), or the permission
// was given in this run and its launcher lives.
bool full_tunnel_is_permitted(app::AppHandle& app, AppStates& states);

// Asks for the permission, once: starts the tunnel launcher through pkexec
// and waits while the prompt is open. Success once it is ready (or when the
// permission is already there); "permission was refused" when the user
// declined; "could not get the permission for the full tunnel (…)" with the reason for
// anything else. Nothing is stopped on any outcome and the program goes on.
platform::Result<void> ask_for_full_tunnel_permission(app::AppHandle& app, AppStates& states);

// full_tunnel_is_permitted for the supervisor's own tests of the permission.
std::shared_ptr<core_supervisor::ElevationCheck> full_tunnel_permission_check(app::AppHandle& app, AppStates& states);

} // namespace commands
