// A file replaced atomically survives a power cut: its bytes reach the disk
// before the rename makes them the file, and the rename reaches it after.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "support/fake_app.hpp"
#include "support/traced_file_calls.hpp"

namespace {

#if defined(__x86_64__)
TEST(AtomicFile, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
    testing_support::TempDir dir;
    const auto folder = std::filesystem::canonical(dir.path());
    const auto path = folder / "default.json";
    std::ofstream(path) << "old";
    auto calls = testing_support::traced_file_calls([&] {
        if (!platform::write_file_atomically(path, "new").ok()) ::_exit(1);
    });
    if (!calls) GTEST_SKIP() << "tracing a child is not allowed here";
    ASSERT_EQ(calls->size(), 3u) << ::testing::PrintToString(*calls);
    // The temporary file, named beside the target.
    EXPECT_EQ((*calls)[0].rfind("fsync " + (folder / ".default.json.tmp-").string(), 0), 0u) << (*calls)[0];
    EXPECT_EQ((*calls)[1], "rename");
    EXPECT_EQ((*calls)[2], "fsync " + folder.string());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "new");
}
#endif

} // namespace
