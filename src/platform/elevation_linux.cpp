#include "platform/elevation.hpp"

#include <unistd.h>

namespace platform {
bool running_elevated() { return geteuid() == 0; }
}  // namespace platform
