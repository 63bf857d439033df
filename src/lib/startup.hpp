#pragma once
// Facts about how this copy of the program was started.
#include <memory>

#include "platform/network_adapters.hpp"

namespace lib {

// Set once at start when the command line holds "--resume-full-tunnel", as the
// elevated copy started by a restart with administrator rights does.
void set_resuming_full_tunnel(bool resuming);
bool resuming_full_tunnel();

// The adapters that tell one network from another: the system's, unless the
// headless harness was pointed at tables of a test's own. Set before any
// command runs.
void set_network_adapters(std::unique_ptr<platform::NetworkAdapters> adapters);
const platform::NetworkAdapters& network_adapters();

}  // namespace lib
