#pragma once
// How many files and sockets the process may hold open at once.
#include <cstdint>

#include "platform/result.hpp"

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, so a busy
// listener runs out of descriptors no sooner than the system allows. Answers
// the limit now in force.
Result<std::uint64_t> raise_open_file_limit();

} // namespace platform
