#pragma once
// Replacing a file so that a reader, or the next start after a crash, sees
// either the old content or the new content whole, never a mix or a stump.
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// Writes `bytes` to a new file beside `path`, flushes it to the disk, renames
// it over `path` and flushes the folder. The folder must exist. On failure the
// old file is untouched, the temporary file is removed, and the error is the
// system's reason ("No space left on device"). New files get `perms`.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);

// Removes the temporary files that writes cut short by a kill left in
// `folder` and the folders below it (".NAME.tmp-XXXXXX"), those last changed
// before `before`; answers the paths removed. Other files are never touched.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder,
                                                            std::filesystem::file_time_type before);

} // namespace platform
