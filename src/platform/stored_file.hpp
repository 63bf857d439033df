#pragma once
// Reading the small files the program keeps from one run to the next (and
// the few of the user's it reads) so that none can hold it: a FIFO, a device
// or a link to one is refused without a wait on it, and a file far larger
// than such a file ever is gets refused unread. Reading never changes the
// file; a caller that must move a damaged one out of the way sets it aside.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace platform {

struct StoredFile {
    enum class State {
        absent,  // nothing at the path
        read,    // `bytes` holds the whole file
        refused, // `refusal` says why it cannot be such a file
    };
    State state = State::absent;
    std::string bytes;
    // One clause: "it is a FIFO, not a file", "it is 4.3 MB, more than such a
    // file ever holds (4 MB)", "it grew while it was read, past what such a
    // file ever holds (4 MB)".
    std::string refusal;
};

enum class StoredLinks {
    follow, // a link to a plain file is read (a profile kept elsewhere)
    refuse, // a link itself is refused (a key that must be the file itself)
};

// The whole file at `path`, when it is a plain file of at most `max_bytes`.
// A file that is there but cannot be opened or read is the error, worded as
// the system words its reason ("Permission denied").
Result<StoredFile> read_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    StoredLinks links = StoredLinks::follow);

// "3 bytes", "12 KB", "4.3 MB": a size as the refusals above say it, to a
// tenth of the unit, rounded up (one byte past 4 MB is never "4 MB").
std::string size_text(std::uint64_t bytes);

// Moves a file that cannot be used to the first free name of NAME.damaged.EXT,
// NAME.damaged-2.EXT, ... beside it: never over another file, so nothing of
// the user's is lost; a link moves as the link. Answers where it went.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path);

// Creates `folder` and the folders above it, and makes `folder` itself the
// user's alone (0700), an existing one included.
Result<void> make_private_folder(const std::filesystem::path& folder);

} // namespace platform
