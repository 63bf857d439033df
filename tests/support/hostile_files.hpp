#pragma once
// What can stand where the program keeps a file, planted by a test: a FIFO
// nobody writes to (a reader that opens it plainly waits for good), a link to
// /dev/zero (a reader that reads to the end never ends), and a 200 MB file
// (sparse, so planting it costs nothing).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct HostileFile {
    const char* what;
    const char* refusal; // the clause the reader answers with
    void (*plant)(const std::filesystem::path&);
};

inline const std::vector<HostileFile>& hostile_files() {
    static const std::vector<HostileFile> files = {
        {"a FIFO", "it is a FIFO, not a file", [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a link to /dev/zero", "it is a device, not a file",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"a 200 MB file", "it is 200 MB, more than such a file ever holds",
         [](const std::filesystem::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             if (fd >= 0) {
                 (void)!::ftruncate(fd, 200 * 1024 * 1024);
                 ::close(fd);
             }
         }},
    };
    return files;
}

// Whether what stands at `p` is still the planted thing (the user's file
// kept): the same kind, and for the large file the same size.
inline std::string kind_at(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(p, ec);
    if (ec || !std::filesystem::exists(st)) return "nothing";
    if (std::filesystem::is_symlink(st)) return "link to " + std::filesystem::read_symlink(p, ec).string();
    if (std::filesystem::is_fifo(st)) return "fifo";
    if (std::filesystem::is_regular_file(st)) return "file of " + std::to_string(std::filesystem::file_size(p, ec));
    return "other";
}

} // namespace testing_support
