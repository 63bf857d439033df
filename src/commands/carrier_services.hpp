#pragma once
// Psiphon and Tor as the supervisor sees them: started with the profile's
// settings for each, dialling out through an earlier hop.
#include <memory>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "psiphon/psiphon.hpp"
#include "tor/tor.hpp"

namespace commands {

std::shared_ptr<core_supervisor::CarrierService> psiphon_service(app::AppHandle& app, Psiphon& psiphon);
std::shared_ptr<core_supervisor::CarrierService> tor_service(app::AppHandle& app, Tor& tor);

} // namespace commands
