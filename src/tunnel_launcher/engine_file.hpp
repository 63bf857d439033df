#pragma once
// The one engine file the launcher runs: the chain engine installed with it,
// which only root can change. It is opened once, through folders that root
// controls and never through a link; the opened file is checked and it is
// what runs at every start, so nothing put at its path later is run.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tunnel_launcher {

// The engine files an installation holds: "mihomo" in the program's folder
// or its binaries/ folder, where `launcher` is this launcher's own file, as
// installed (PREFIX/libexec/corbellane/ beside PREFIX/lib/corbellane/) or in
// a build tree (BUILD/libexec/corbellane/ under BUILD/).
std::vector<std::filesystem::path> installed_engines(const std::filesystem::path& launcher);

class EngineFile {
public:
    EngineFile() = default;
    ~EngineFile();
    EngineFile(const EngineFile&) = delete;
    EngineFile& operator=(const EngineFile&) = delete;

    // Opens `path` (absolute) and checks what was opened: a regular,
    // executable file of root's that nobody else can write, reached through
    // folders of root's that nobody else can change (a sticky folder, where
    // nobody can move root's entries, counts). A sentence when it is not.
    // Run as the user who asked, so it says no more than that user can see.
    std::optional<std::string> open(const std::filesystem::path& path);
    // A sentence once the file opened is no longer the one checked: changed
    // in place, given another owner or mode, or no longer at its path.
    std::optional<std::string> changed() const;

    int fd() const { return fd_; }
    // A "#!" script, which its interpreter reads through /dev/fd.
    bool script() const { return script_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    bool script_ = false;
    std::string path_;
    struct stat checked_ {};
};

} // namespace tunnel_launcher
