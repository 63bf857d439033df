// Reading the files the program keeps: what stands at the path decides, never
// what it would take to read it; a damaged file goes aside without a loss.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/stored_file.hpp"
#include "support/fake_app.hpp"
#include "support/hostile_files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::StoredFile;
using platform::StoredLinks;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The read, on a thread of its own: one that waits on a FIFO would hold the
// test for good, so after a while the FIFO is opened for writing to free it.
platform::Result<StoredFile> read_freeing(const fs::path& p, std::size_t max, StoredLinks links = StoredLinks::follow) {
    std::promise<platform::Result<StoredFile>> done;
    auto answer = done.get_future();
    std::thread reader([&] { done.set_value(platform::read_stored_file(p, max, links)); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read of " << p << " waited";
        const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        reader.join();
        if (fd >= 0) ::close(fd);
    } else {
        reader.join();
    }
    return answer.get();
}

TEST(StoredFile, WhatStandsAtThePathDecides) {
    testing_support::TempDir dir;
    const auto plain = dir.path() / "plain.json";
    write(plain, "{\"a\": 1}");
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(plain, dir.path() / "link-to-plain");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    write(dir.path() / "at-bound", std::string(64, 'x'));
    write(dir.path() / "past-bound", std::string(65, 'x'));
    write(dir.path() / "empty", "");

    struct Case {
        const char* name;
        StoredLinks links;
        StoredFile::State state;
        std::string text; // the bytes, or the refusal
    };
    const Case cases[] = {
        {"missing", StoredLinks::follow, StoredFile::State::absent, ""},
        {"plain.json", StoredLinks::follow, StoredFile::State::read, "{\"a\": 1}"},
        {"empty", StoredLinks::follow, StoredFile::State::read, ""},
        {"link-to-plain", StoredLinks::follow, StoredFile::State::read, "{\"a\": 1}"},
        {"link-to-plain", StoredLinks::refuse, StoredFile::State::refused, "it is a link, not the file itself"},
        {"dangling", StoredLinks::follow, StoredFile::State::refused, "it is a link to something that is not there"},
        {"folder", StoredLinks::follow, StoredFile::State::refused, "it is a folder, not a file"},
        {"at-bound", StoredLinks::follow, StoredFile::State::read, std::string(64, 'x')},
        {"past-bound", StoredLinks::follow, StoredFile::State::refused,
         "it is 65 bytes, more than such a file ever holds (64 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == StoredLinks::refuse ? " (links refused)" : ""));
        auto r = platform::read_stored_file(dir.path() / c.name, 64, c.links);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->state, c.state);
        EXPECT_EQ(c.state == StoredFile::State::refused ? r->refusal : r->bytes, c.text);
    }
}

// A file whose size the look saw within the bound but whose read goes past
// it (here one of /proc, which says it is empty) is refused, never taken cut
// short at the bound.
TEST(StoredFile, AFileThatGrowsPastItsBoundWhileReadIsRefused) {
    auto r = platform::read_stored_file("/proc/self/status", 64);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->state, StoredFile::State::refused) << r->bytes;
    EXPECT_EQ(r->refusal, "it grew while it was read, past what such a file ever holds (64 bytes)");
    EXPECT_EQ(platform::read_stored_file("/proc/self/status", 1024 * 1024)->state, StoredFile::State::read);
}

// Sizes are said as they are: one byte past a bound never reads as the bound.
TEST(StoredFile, SizesAreSaidAsTheyAre) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1025, "1.1 KB"},
        {4 * 1024 * 1024, "4 MB"},
        {4 * 1024 * 1024 + 1, "4.1 MB"},
        {4477419, "4.3 MB"}, // 4.27 MiB
        {200 * 1024 * 1024, "200 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(platform::size_text(bytes), text) << bytes;
}

// A FIFO, a link to a device and a huge file answer at once, and stand as
// they were.
TEST(StoredFile, AFileThatWouldHoldTheReaderIsRefusedUnread) {
    for (const auto& hostile : testing_support::hostile_files()) {
        SCOPED_TRACE(hostile.what);
        testing_support::TempDir dir;
        const auto p = dir.path() / "stored.json";
        hostile.plant(p);
        const auto before = testing_support::kind_at(p);
        auto r = read_freeing(p, 1024 * 1024);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->state, StoredFile::State::refused);
        EXPECT_EQ(r->refusal.rfind(hostile.refusal, 0), 0u) << r->refusal;
        EXPECT_EQ(testing_support::kind_at(p), before);
    }
    // A link to a FIFO is the FIFO.
    testing_support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "fifo", dir.path() / "stored.json");
    auto r = read_freeing(dir.path() / "stored.json", 1024);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->refusal, "it is a FIFO, not a file");
    // A key that must be the file itself: even a FIFO is refused as a link first.
    r = read_freeing(dir.path() / "stored.json", 1024, StoredLinks::refuse);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->refusal, "it is a link, not the file itself");
}

TEST(StoredFile, ADamagedFileGoesAsideUnderAFreeName) {
    testing_support::TempDir dir;
    const auto p = dir.path() / "default.json";
    write(p, "first");
    auto a = platform::set_aside_damaged(p);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(*a, dir.path() / "default.damaged.json");
    // The next one never lands on the first copy; a link moves as the link.
    fs::create_symlink("/dev/zero", p);
    auto b = platform::set_aside_damaged(p);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*b, dir.path() / "default.damaged-2.json");
    EXPECT_EQ(fs::read_symlink(*b), "/dev/zero");
    std::ifstream first(*a);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first");
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
    EXPECT_FALSE(platform::set_aside_damaged(p).ok()) << "nothing is there to move";
}

TEST(StoredFile, APrivateFolderIsTheUsersAlone) {
    testing_support::TempDir dir;
    const auto old = dir.path() / "old";
    fs::create_directory(old);
    fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    for (const auto& folder : {old, dir.path() / "new" / "deeper"}) {
        ASSERT_TRUE(platform::make_private_folder(folder).ok()) << folder;
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
    }
    write(dir.path() / "a-file", "x");
    EXPECT_FALSE(platform::make_private_folder(dir.path() / "a-file").ok());
}

} // namespace
