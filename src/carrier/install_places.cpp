/*
 * Collects the places known for this installation and turns them into an ordered list of folders,
 * leaving out the unknown ones; the path from the environment is kept apart from that list.
 */
#include "carrier/install_places.hpp"

#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"

namespace carrier {
namespace fs = std::filesystem;

InstallPlaces install_places(const app::AppHandle& app, const char* env_name) {
    InstallPlaces places;
    if (!app.paths().resource_dir.empty()) places.resource_dir = app.paths().resource_dir;
    const fs::path exe_dir = platform::resource_dir();
    if (!exe_dir.empty()) places.executable_dir = exe_dir;
    const char* env = std::getenv(env_name);
    // An unset, non-UTF-8 or blank variable leaves env_path empty, so a value of two spaces counts
    // as none.
    if (env && platform::is_valid_utf8(env) && !platform::trim_white_space(env).empty()) places.env_path = env;
    return places;
}

// With nothing known the list is empty. Folders are not compared, so one folder can appear twice.
std::vector<fs::path> install_folders(const InstallPlaces& places) {
    std::vector<fs::path> out;
    if (places.resource_dir) {
        out.push_back(*places.resource_dir);
        out.push_back(*places.resource_dir / "binaries");
    }
    if (places.executable_dir) out.push_back(*places.executable_dir);
    return out;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    // The error_code form keeps a missing or unreadable path from throwing; a link to a regular
    // file counts as one.
    return fs::is_regular_file(path, ec);
}

} // namespace carrier
