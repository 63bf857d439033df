// Every kept input of the reader fuzz targets (seeds and the inputs that once
// broke a reader) runs through the same checks in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fuzz_entries.hpp"

namespace {

void run_folder(const char* name, void (*entry)(const std::uint8_t*, std::size_t)) {
    auto folder = std::filesystem::path(CORBELLANE_SOURCE_DIR) / "tests" / "fuzz" / "inputs" / name;
    int count = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        SCOPED_TRACE(file.path().filename().string());
        entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    EXPECT_GT(count, 0) << folder;
}

TEST(FuzzInputs, ProfileReader) { run_folder("profile", &fuzz_profile_reader); }
TEST(FuzzInputs, StoredReaders) { run_folder("stored", &fuzz_stored_readers); }
TEST(FuzzInputs, OutsideReplies) { run_folder("outside_replies", &fuzz_outside_replies); }

}  // namespace
