#pragma once
// Reading what a short run of the core (a version or option check, an identity
// command) writes: platform::ChildOutput, with the core's limit.
#include <cstddef>

#include "platform/child_output.hpp"

namespace core_supervisor {

// The most of a core's standard output that is read and judged.
inline constexpr std::size_t kCoreOutputLimit = 65536;

} // namespace core_supervisor
