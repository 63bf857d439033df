/*
 * Derives per-user paths from environment variables, with HOME and then /tmp as fallbacks, and
 * takes the resource folder from the running executable's link. It computes paths without creating
 * any folder.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

std::filesystem::path home() {
    const char* h = std::getenv("HOME");
    return (h && *h) ? std::filesystem::path(h) : std::filesystem::path("/tmp");
}

std::filesystem::path xdg(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    // The XDG rules ignore relative paths.
    if (v && *v == '/') return std::filesystem::path(v);
    // With HOME=/home/u and XDG_STATE_HOME unset, log_dir("x") gives /home/u/.local/state/x/logs.
    return home() / fallback;
}

} // namespace

std::filesystem::path application_dir(const std::string& identifier) {
    return xdg("XDG_CONFIG_HOME", ".config") / identifier;
}

std::filesystem::path log_dir(const std::string& identifier) {
    return xdg("XDG_STATE_HOME", ".local/state") / identifier / "logs";
}

std::filesystem::path resource_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Reusing `ec` picks the overload that reports a failure instead of throwing.
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

std::string executable_name(const std::string& stem) { return stem; }

} // namespace platform
