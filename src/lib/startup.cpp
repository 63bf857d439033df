#include "lib/startup.hpp"

#include <atomic>

namespace lib {
namespace {
std::atomic<bool> resuming{false};
}
void set_resuming_full_tunnel(bool r) { resuming = r; }
bool resuming_full_tunnel() { return resuming; }
}  // namespace lib
