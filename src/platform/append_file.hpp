#pragma once
// Adding lines to the end of a file the program keeps for the user alone,
// such as its log.
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

// Appends `bytes` to `path`, created as the user's alone (0600) when it is
// not there; an existing file keeps its permissions. The folder must exist.
// The error is the system's reason ("Permission denied"); part of the bytes
// may then be written.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace platform
