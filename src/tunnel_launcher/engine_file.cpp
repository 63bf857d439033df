/*
 * Finds the paths where the engine may be installed, opens one of them under strict checks and
 * later tells whether it is still the same file. open() walks down from the root folder by
 * descriptor, checks each folder and then the file, and keeps the descriptor together with the
 * file's stat. changed() compares that stat with the open file and with whatever is at the path
 * now, so it is of use only after open() succeeded. Both return nothing on success and a sentence
 * on refusal.
 */
#include "tunnel_launcher/engine_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tunnel_launcher {
namespace {

constexpr const char* kEngineName = "mihomo";

// Closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor to the caller; the -1 left behind keeps the destructor from closing it.
    int release() { return std::exchange(fd, -1); }
};

// Mode 0755 passes and 0775 does not, while 1777 passes because of its sticky bit. The owner must
// be root in each case.
bool only_root_changes(const struct stat& st) {
    return st.st_uid == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// The access time is left out, as merely reading the file can move it. The change time is included
// because a writer can set the modification time back, but not that one.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

std::vector<std::filesystem::path> installed_engines(const std::filesystem::path& launcher) {
    // Three steps up: /usr/libexec/corbellane/NAME gives /usr.
    const auto prefix = launcher.parent_path().parent_path().parent_path();
    std::vector<std::filesystem::path> engines;
    for (const auto& program : {prefix / "lib" / "corbellane", prefix}) {
        engines.push_back(program / "binaries" / kEngineName);
        engines.push_back(program / kEngineName);
    }
    return engines;
}

EngineFile::~EngineFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> EngineFile::open(const std::filesystem::path& path) {
    const std::string name = path.string();
    const std::string refused = ", so the full tunnel does not run it";
    // Reads errno, so it must be called before anything else can overwrite it.
    const auto cannot = [&](const std::string& what) {
        return "cannot use the chain engine " + name + ": " + what + ": " + std::strerror(errno);
    };
    // A folder at a time from "/", each opened without following a link and
    // checked as opened, so no one can move another folder into its place.
    Fd folder{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return cannot("/");
    std::filesystem::path reached = "/";
    const auto parts = path.parent_path().relative_path();
    for (auto part = parts.begin();; ++part) {
        struct stat st {};
        if (::fstat(folder.fd, &st) != 0) return cannot(reached.string());
        if (!only_root_changes(st))
            return "the chain engine " + name + " is in a folder that someone other than root can change (" +
                   reached.string() + ")" + refused;
        // Tested after the folder check, so the engine's own folder is checked too before the walk
        // ends.
        if (part == parts.end()) break;
        reached /= *part;
        Fd next{::openat(folder.fd, part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next.fd < 0) {
            struct stat link {};
            // A link and a plain file can fail with the same error here, so the entry itself is
            // looked at to give the right reason.
            if ((errno == ELOOP || errno == ENOTDIR) &&
                ::fstatat(folder.fd, part->c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
                return "the chain engine " + name + " is reached through a link (" + reached.string() + ")" + refused;
            return cannot(reached.string());
        }
        // `next` now holds the parent folder and closes it at the end of this turn.
        std::swap(folder.fd, next.fd);
    }
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO; the regular-file check then
    // refuses it.
    Fd file{::openat(folder.fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ELOOP) return "the chain engine " + name + " is a link, not the engine's own file" + refused;
        return "cannot use the chain engine " + name + ": " + std::strerror(errno);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return cannot(name);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return "the chain engine " + name + " is not an executable file";
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the chain engine " + name + " can be changed by someone other than root" + refused;
    char head[2] = {};
    script_ = ::pread(file.fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
    // Reached only when all checks passed, so a refused path leaves an earlier engine in place.
    if (fd_ >= 0) ::close(fd_);
    fd_ = file.release();
    path_ = name;
    checked_ = st;
    return std::nullopt;
}

std::optional<std::string> EngineFile::changed() const {
    struct stat now {
    }, at_path{};
    if (::fstat(fd_, &now) != 0 || !same_file(now, checked_) ||
        ::fstatat(AT_FDCWD, path_.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(at_path, checked_))
        return "the chain engine " + path_ +
               " changed after it was checked; allow the full tunnel again to have the new one checked";
    return std::nullopt;
}

} // namespace tunnel_launcher
