#pragma once
// Finding the Velcor core and asking it what it is. Every run of the core, of
// any kind, starts from core_process() so that it never inherits the core's
// log filter from the program's environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

namespace core_supervisor {

// The core reads its log filter from this variable; no core run inherits it.
inline constexpr std::string_view kCoreLogFilterVariable = "VELCOR_LOG";
// Names the core to use, before the places beside the program.
inline constexpr std::string_view kCorePathVariable = "CORBELLANE_CORE_PATH";

inline constexpr std::string_view kCoreNotFound =
    "Velcor core was not found. Choose the velcor executable in Advanced, section Diagnostics, field \"Core "
    "executable\", or set CORBELLANE_CORE_PATH.";

// A core run's process: the executable, its arguments, and the log-filter
// variable removed (everything else inherited, output piped).
platform::ProcessSpec core_process(const std::filesystem::path& core, std::vector<std::string> args);

// The canonical path of the core: the profile's corePath, CORBELLANE_CORE_PATH,
// then velcor in the resource folder, its binaries folder, the executable's
// folder, the working directory and a development build beside it. The first
// regular file whose stem is "velcor" or begins with "velcor-" wins.
platform::Result<std::filesystem::path> locate_core(const app::AppHandle& app,
                                                    const std::optional<std::string>& core_path);

// Runs the core with "--version" and answers its version line ("velcor 2.3.0").
platform::Result<std::string> check_core_version(const app::AppHandle& app, const std::filesystem::path& core);

// What the page shows as the core's state (the body of probe_core). Never fails.
CoreInfo describe_core(const app::AppHandle& app, const std::optional<CoreProfile>& profile);

} // namespace core_supervisor
