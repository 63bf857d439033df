#pragma once
// Where a carrier's program and its support files are looked for in this
// installation: the resource folder, its binaries folder and the executable's
// folder, and a path the user may give in the environment.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_handle/app_handle.hpp"

namespace carrier {

// A place that cannot be worked out is left out.
struct InstallPlaces {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> executable_dir;
    std::optional<std::string> env_path; // the variable's value, when valid UTF-8 and not blank
};
InstallPlaces install_places(const app::AppHandle& app, const char* env_name);

// The folders searched, in their order: the resource folder, its binaries
// folder, the executable's folder (those that are known).
std::vector<std::filesystem::path> install_folders(const InstallPlaces& places);

// A regular file is there (an error counts as none).
bool is_file(const std::filesystem::path& path);

} // namespace carrier
