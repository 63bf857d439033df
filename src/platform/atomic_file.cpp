/*
 * Replaces a file by way of a temporary neighbour, and clears away such neighbours when an
 * interrupted write left them behind. The two halves are tied by the name pattern:
 * is_temporary_name must accept what write_file_atomically creates, so change both together.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.hpp"

namespace platform {
namespace {

Error system_error(int err) { return fail(std::strerror(err)); }

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ".NAME.tmp-XXXXXX", as write_file_atomically names its temporary files.
bool is_temporary_name(const std::string& name) {
    constexpr std::string_view marker = ".tmp-";
    // The shortest match has 13 characters: the dot, one of the name, the five of the marker and
    // six random ones, as in ".a.tmp-Ab12Cd".
    if (name.size() < 1 + 1 + marker.size() + 6 || name[0] != '.') return false;
    const auto tail = std::string_view(name).substr(name.size() - 6);
    if (std::string_view(name).substr(name.size() - 6 - marker.size(), marker.size()) != marker) return false;
    for (char c : tail)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder,
                                                            std::filesystem::file_time_type before) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code stat_ec;
        // is_regular_file follows links, so symbolic links need their own test to be left alone.
        if (!it->is_regular_file(stat_ec) || it->is_symlink(stat_ec)) continue;
        if (!is_temporary_name(it->path().filename().string())) continue;
        const auto changed = it->last_write_time(stat_ec);
        // The age limit spares a temporary file that a running writer may still be filling. A file
        // whose time cannot be read is kept.
        if (stat_ec || changed >= before) continue;
        if (std::filesystem::remove(it->path(), stat_ec)) removed.push_back(it->path());
    }
    return removed;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms perms) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A dot name keeps a leftover from a crash out of sight; mkstemp makes it unique
    // so that two writers never share a temporary file.
    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return system_error(errno);

    // Takes the error number as an argument, so errno is read before unlink can overwrite it.
    auto discard = [&](int err) {
        ::unlink(temp.c_str());
        return system_error(err);
    };
    // fchmod sets the exact permissions, which the umask does not narrow, before any content is
    // written.
    if (::fchmod(fd.get(), static_cast<mode_t>(perms)) != 0) return discard(errno);
    if (auto w = write_all(fd.get(), bytes); !w) {
        ::unlink(temp.c_str());
        return w;
    }
    // The content must be on the disk before the rename; otherwise a crash could leave the new
    // name on an incomplete file.
    if (::fsync(fd.get()) != 0) return discard(errno);
    // release gives up ownership first, so the descriptor is not closed a second time by UniqueFd.
    if (::close(fd.release()) != 0) return discard(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);

    // The rename itself reaches the disk only once the folder is flushed.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the new file is already in place by now.
    if (dir.valid()) ::fsync(dir.get());
    return {};
}

} // namespace platform
