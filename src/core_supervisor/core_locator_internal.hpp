#pragma once
// What the core locator shares with the option check and its tests: the
// places looked at, and the reading of the version check's output.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_supervisor/core_output.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace core_supervisor {

// The places locate_core looks at, apart from the profile's corePath.
struct CorePlaces {
    std::optional<std::string> env_core_path; // CORBELLANE_CORE_PATH as set
    std::filesystem::path resource_dir;
    std::filesystem::path executable_dir;
    std::filesystem::path working_dir;
};

// The ordered candidates for these places (none cached; blank ones left out).
std::vector<std::filesystem::path> core_candidates(const CorePlaces& places,
                                                   const std::optional<std::string>& core_path);
platform::Result<std::filesystem::path> locate_core_in(const CorePlaces& places,
                                                       const std::optional<std::string>& core_path);

// What the core printed for --version: the version text (trimmed, as valid
// UTF-8, "Velcor 2.3.1"), or the sentence that it is no core.
platform::Result<std::string> read_version_reply(std::string_view output);

} // namespace core_supervisor
