#include "platform/stored_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace platform {
namespace {

Error system_error(int err) { return fail(std::strerror(err)); }

StoredFile refused(std::string why) {
    StoredFile f;
    f.state = StoredFile::State::refused;
    f.refusal = std::move(why);
    return f;
}

} // namespace

// Rounded up, so that one past a bound never reads as the bound.
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const std::uint64_t unit = bytes >= 1024 * 1024 ? 1024 * 1024 : 1024;
    const std::uint64_t tenths = (bytes * 10 + unit - 1) / unit;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + (unit == 1024 ? " KB" : " MB");
}

namespace {

std::string too_large(std::uint64_t size, std::size_t max_bytes) {
    return "it is " + size_text(size) + ", more than such a file ever holds (" + size_text(max_bytes) + ")";
}

// A file that was within the bound when looked at, and is not any more.
std::string grew_too_large(std::size_t max_bytes) {
    return "it grew while it was read, past what such a file ever holds (" + size_text(max_bytes) + ")";
}

// Why a file of this kind is not read; empty for a plain file.
std::string kind_refusal(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISFIFO(mode)) return "it is a FIFO, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    if (S_ISDIR(mode)) return "it is a folder, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    return "it is not a plain file";
}

// What a look at the path (before anything is opened) says: a refusal, or
// nothing when the file may be opened.
Result<StoredFile> look(const std::filesystem::path& path, std::size_t max_bytes, StoredLinks links, bool& go_on) {
    go_on = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return StoredFile{};
        return system_error(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        if (links == StoredLinks::refuse) return refused("it is a link, not the file itself");
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return refused("it is a link to something that is not there");
            return system_error(errno);
        }
    }
    if (auto why = kind_refusal(st.st_mode); !why.empty()) return refused(std::move(why));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return refused(too_large(static_cast<std::uint64_t>(st.st_size), max_bytes));
    go_on = true;
    return StoredFile{};
}

} // namespace

Result<StoredFile> read_stored_file(const std::filesystem::path& path, std::size_t max_bytes, StoredLinks links) {
    bool go_on = false;
    auto seen = look(path, max_bytes, links, go_on);
    if (!seen || !go_on) return seen;
    // Something else may stand at the path by the time it opens: without a
    // wait on a FIFO, and looked at again through the descriptor.
    const int follow = links == StoredLinks::refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | follow));
    if (!fd.valid()) {
        if (errno == ENOENT) return StoredFile{};
        if (errno == ELOOP && links == StoredLinks::refuse) return refused("it is a link, not the file itself");
        return system_error(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_error(errno);
    if (auto why = kind_refusal(st.st_mode); !why.empty()) return refused(std::move(why));

    StoredFile file;
    file.state = StoredFile::State::read;
    // One byte past the bound tells a file that grew since the look.
    file.bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == file.bytes.size()) {
            if (got > max_bytes) return refused(grew_too_large(max_bytes));
            file.bytes.resize(std::min(file.bytes.size() * 2, max_bytes + 1));
        }
        const ssize_t n = ::read(fd.get(), file.bytes.data() + got, file.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    file.bytes.resize(got);
    return file;
}

Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path) {
    const std::string stem = path.stem().string(), extension = path.extension().string();
    for (int n = 1; n < 1000; ++n) {
        const std::string mark = n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
        const auto aside = path.parent_path() / (stem + mark + extension);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return system_error(errno);
    }
    return fail("too many damaged copies of " + path.filename().string() + " are kept already");
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    if (::chmod(folder.c_str(), S_IRWXU) != 0) return system_error(errno);
    return {};
}

} // namespace platform
