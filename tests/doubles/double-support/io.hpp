#pragma once
// Small pieces of output the doubles share.
#include <unistd.h>

#include <cerrno>
#include <string>

namespace doubles {

// All of `text` to `fd`, retried across interruptions; a failed write ends it.
inline void put(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace doubles
