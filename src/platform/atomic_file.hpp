#pragma once
// Replacing a file so that a reader, or the next start after a crash, sees
// either the old content or the new content whole, never a mix or a stump.
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

// Writes `bytes` to a new file beside `path`, flushes it to the disk, renames
// it over `path` and flushes the folder. The folder must exist. On failure the
// old file is untouched, the temporary file is removed, and the error is the
// system's reason ("No space left on device"). New files get `perms`.
Result<void> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

}  // namespace platform
