#pragma once
// Mounts of the test's own. A disk of its own for one test: a small tmpfs mounted over a folder in a
// mount namespace of the test process alone, so that it fills up the way a
// full disk does (ENOSPC) and nothing outside the test sees it. Making the
// namespace needs the rights tests have inside scripts/in-netns; where they
// are missing, ready() is false and the reason says why.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testing_support {

// Makes the calling thread's mounts its own (and those of the threads and
// processes it starts); the reason when that is not allowed, else "".
inline std::string enter_own_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    return "";
}

class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        if (reason_ = enter_own_mount_namespace(); !reason_.empty()) return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ready() const { return mounted_; }
    const std::string& reason() const { return reason_; }

    // Takes every free byte with one file; give() hands them back. Space
    // that another process still holds in a file it replaced or removed but
    // has open is taken too, as it frees: fill() returns once every byte in
    // use is in a file that can be seen (or after 20 s, whatever holds it).
    void fill() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            top_up();
            if (hidden_bytes() == 0 || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void give() {
        std::error_code ec;
        std::filesystem::remove(folder_ / "filler", ec);
    }

private:
    void top_up() {
        std::ofstream filler(folder_ / "filler", std::ios::binary | std::ios::app);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) filler.flush();
    }
    // Bytes in use that no file under the folder accounts for.
    std::uintmax_t hidden_bytes() const {
        struct statvfs disk {};
        if (::statvfs(folder_.c_str(), &disk) != 0) return 0;
        const std::uintmax_t used = static_cast<std::uintmax_t>(disk.f_blocks - disk.f_bfree) * disk.f_frsize;
        std::uintmax_t seen = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                seen += static_cast<std::uintmax_t>(st.st_blocks) * 512;
        }
        return used > seen ? used - seen : 0;
    }

    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string reason_;
};

// A folder that cannot be written for one scope, whoever the process runs
// as: mounted over itself read-only in a mount namespace of the test's own.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        if (reason_ = enter_own_mount_namespace(); !reason_.empty()) return;
        if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            reason_ = std::string("cannot mount the folder read-only: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ready() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace testing_support
