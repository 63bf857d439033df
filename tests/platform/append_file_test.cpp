// Appending to a file the program keeps for the user alone.
#include "platform/append_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/stored_file.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;

// A failed read comes back as its error in parentheses, so the comparison fails and shows the
// reason. At most 1 MiB is asked for.
std::string contents(const fs::path& p) {
    auto file = platform::read_stored_file(p, 1 << 20);
    return file ? file->bytes : "(" + file.error() + ")";
}

TEST(AppendFile, AddsToTheEndAndANewFileIsTheUsersAlone) {
    testing_support::TempDir dir;
    const auto file = dir.path() / "core.log";
    ASSERT_TRUE(platform::append_to_file(file, "one\n").ok());
    ASSERT_TRUE(platform::append_to_file(file, "two\n").ok());
    EXPECT_EQ(contents(file), "one\ntwo\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A file that was there keeps what it had and its own permissions.
    const auto kept = dir.path() / "kept.log";
    // The unnamed stream is closed at the end of this statement, so its bytes are in the file
    // before the append.
    std::ofstream(kept, std::ios::binary) << "before\n";
    // Group read sets this file apart from a new one, so an append that reset the permissions
    // would be noticed.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(platform::append_to_file(kept, "after\n").ok());
    EXPECT_EQ(contents(kept), "before\nafter\n");
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // The folder "gone" does not exist, and appending must not create it.
    auto missing = platform::append_to_file(dir.path() / "gone" / "core.log", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

} // namespace
