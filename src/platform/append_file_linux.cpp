/*
 * Appends bytes to a file through one descriptor opened per call, looping because a single write
 * may take only part of them.
 */
#include "platform/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace platform {

Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_APPEND places each write at the file's current end, even when another process has added to
    // it meanwhile.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) return fail("nothing more could be written");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace platform
