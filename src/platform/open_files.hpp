#pragma once
// How many files and sockets the process may hold open at once.
#include <cstdint>

#include "platform/result.hpp"

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, so a busy
// listener runs out of descriptors no sooner than the system allows. Answers
// the limit now in force.
Result<std::uint64_t> raise_open_file_limit();

// The last descriptors below the limit are kept for the program's own files
// (the profile, the proxy's backup, the log): sockets and pipes are never
// made in them, so a flood of connections leaves Save and Stop their files.
inline constexpr std::uint64_t kDescriptorsKeptForFiles = 64;

// Whether `fd`, just made, leaves the files their reserve. The system hands
// out the lowest free number, so a descriptor past the line means every one
// below it is taken.
bool leaves_file_reserve(int fd);

} // namespace platform
