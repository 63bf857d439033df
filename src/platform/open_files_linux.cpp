/*
 * Raises the process's descriptor limit and judges new descriptors against it, reading the limit
 * afresh on each call so that a change counts at once.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "platform/open_files.hpp"

namespace platform {

Result<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::strerror(errno));
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(std::strerror(errno));
        limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool leaves_file_reserve(int fd) {
    rlimit limit{};
    // Without a finite, readable limit there is no line to measure against, so the answer is true.
    if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    // With a limit of 1024, descriptor 959 passes and 960 does not. Adding on the left avoids the
    // wrap that subtracting from a limit below 64 would give.
    return static_cast<std::uint64_t>(fd) + kDescriptorsKeptForFiles < static_cast<std::uint64_t>(limit.rlim_cur);
}

} // namespace platform
