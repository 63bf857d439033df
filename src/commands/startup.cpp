/*
 * Keeps one process-wide choice of network adapters; while it is null, readers get the system's,
 * and replacing it ends references to the former one.
 */
#include "commands/startup.hpp"

namespace commands {
namespace {
std::unique_ptr<platform::NetworkAdapters> chosen_adapters;
} // namespace
bool resuming_full_tunnel() { return false; }

void set_network_adapters(std::unique_ptr<platform::NetworkAdapters> adapters) {
    chosen_adapters = std::move(adapters);
}
const platform::NetworkAdapters& network_adapters() {
    return chosen_adapters ? *chosen_adapters : platform::system_network_adapters();
}
} // namespace commands
