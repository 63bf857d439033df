#pragma once
// Facts about how this copy of the program was started.
#include <memory>

#include "platform/network_adapters.hpp"

namespace commands {

// Whether this copy was started by a restart with administrator rights:
// never. The full tunnel's permission goes to the chain engine alone, and the
// copy that asked for it goes on (lib/full_tunnel_permission.hpp), so the
// page learns of a grant from the answer of its own request. The flag
// "--resume-full-tunnel" is still accepted and changes nothing.
bool resuming_full_tunnel();

// The adapters that tell one network from another: the system's, unless the
// headless harness was pointed at tables of a test's own. Set before any
// command runs.
void set_network_adapters(std::unique_ptr<platform::NetworkAdapters> adapters);
const platform::NetworkAdapters& network_adapters();

} // namespace commands
