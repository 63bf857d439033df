#pragma once
// The round-trip probe as the supervisor's health check reaches it. Of the
// supervisor this uses only the header-only interface it implements.
#include <memory>

#include "app_handle/timings.hpp"
#include "core_supervisor/follow_ups.hpp"

namespace latency {

// latency_probe through the status's socksAddress; an address that does not
// read as IP:port gives nullopt, as a failed probe does.
std::shared_ptr<core_supervisor::TunnelProbe> tunnel_probe(const app::Timings& timings);

} // namespace latency
