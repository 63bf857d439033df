/*
 * Holds two process-wide settings, a flag and the network adapters, for any thread to read.
 */
#include "lib/startup.hpp"

#include <atomic>

namespace lib {
namespace {
std::atomic<bool> resuming{false};
std::unique_ptr<platform::NetworkAdapters> chosen_adapters;
}  // namespace
void set_resuming_full_tunnel(bool r) { resuming = r; }
bool resuming_full_tunnel() { return resuming; }

// Frees the adapters set before, so references to them end here.
void set_network_adapters(std::unique_ptr<platform::NetworkAdapters> adapters) { chosen_adapters = std::move(adapters); }
const platform::NetworkAdapters& network_adapters() {
    return chosen_adapters ? *chosen_adapters : platform::system_network_adapters();
}
}  // namespace lib
