#pragma once
// The LAN share as the supervisor reaches it: opened after a connection comes
// up, handed each new upstream, closed when everything stops.
#include <memory>

#include "app_handle/timings.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "lan_share/lan_share.hpp"

// `door` must outlive the service (both live as long as the program).
std::shared_ptr<core_supervisor::LanShareService> lan_share_service(LanDoor& door, const app::Timings& timings);
