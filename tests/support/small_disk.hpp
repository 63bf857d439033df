#pragma once
// A disk of its own for one test: a small tmpfs mounted over a folder in a
// mount namespace of the test process alone, so that it fills up the way a
// full disk does (ENOSPC) and nothing outside the test sees it. Making the
// namespace needs the rights tests have inside scripts/in-netns; where they
// are missing, ready() is false and the reason says why.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            return;
        }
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

    // Takes every free byte with one file; give() hands them back.
    void fill() {
        std::ofstream filler(folder_ / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) filler.flush();
    }
    void give() {
        std::error_code ec;
        std::filesystem::remove(folder_ / "filler", ec);
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace testing_support
