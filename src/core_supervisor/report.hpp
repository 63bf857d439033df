#pragma once
// Saving the diagnostics report the page built, as a text file in the
// application's reports folder.
#include <string>

#include "app_handle/app_handle.hpp"
#include "platform/result.hpp"

namespace core_supervisor {

// The largest report saved, in bytes.
inline constexpr std::size_t kLargestReport = 1048576;

// Checks the text and the file name (1 to 128 bytes of ASCII letters, digits,
// '-', '.' and '_', not starting with '.', ending in ".txt") and writes the
// text unchanged to that name in the reports folder; answers the file's path.
platform::Result<std::string> write_report(const app::AppHandle& app, const std::string& contents,
                                           const std::string& filename);

} // namespace core_supervisor
