// Every kept input of the fuzz targets (seeds and the inputs that once
// broke a reader) runs through the same checks in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fuzz_entries.hpp"

namespace {

// Feeds each file directly inside one input folder to the entry, in whatever order the directory
// lists them, so no input may count on another having run before it. A folder that does not exist
// makes the iterator throw, which fails the test.
void run_folder(const char* name, void (*entry)(const std::uint8_t*, std::size_t)) {
    auto folder = std::filesystem::path(CORBELLANE_SOURCE_DIR) / "tests" / "fuzz" / "inputs" / name;
    int count = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path(), std::ios::binary);
        // The whole file is taken as raw bytes, NULs included; an empty file gives a size of 0.
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // All inputs of a folder share one test, so a failed expectation needs the file's name to
        // be traced.
        SCOPED_TRACE(file.path().filename().string());
        entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    // Without this, an emptied folder would pass with nothing checked.
    EXPECT_GT(count, 0) << folder;
}

// Each test pairs a folder under inputs with its entry; a folder not listed here is never run.
TEST(FuzzInputs, ProfileReader) { run_folder("profile", &fuzz_profile_reader); }
TEST(FuzzInputs, StoredReaders) { run_folder("stored", &fuzz_stored_readers); }
TEST(FuzzInputs, OutsideReplies) { run_folder("outside_replies", &fuzz_outside_replies); }
TEST(FuzzInputs, LanShare) { run_folder("lan_share", &fuzz_lan_share); }
TEST(FuzzInputs, HttpProxy) { run_folder("http_proxy", &fuzz_http_proxy); }
TEST(FuzzInputs, Subscription) { run_folder("subscription", &fuzz_subscription); }
TEST(FuzzInputs, ExitTrace) { run_folder("exit_trace", &fuzz_exit_trace); }
TEST(FuzzInputs, TorControl) { run_folder("tor_control", &fuzz_tor_control); }
TEST(FuzzInputs, EngineLines) { run_folder("engine_lines", &fuzz_engine_lines); }
TEST(FuzzInputs, LocalFiles) { run_folder("local_files", &fuzz_local_files); }
TEST(FuzzInputs, CoreReplies) { run_folder("core_replies", &fuzz_core_replies); }
TEST(FuzzInputs, LauncherRequests) { run_folder("launcher_requests", &fuzz_launcher_requests); }
TEST(FuzzInputs, Socks5Replies) { run_folder("socks5_replies", &fuzz_socks5_replies); }
TEST(FuzzInputs, ProbeAnswers) { run_folder("probe_answers", &fuzz_probe_answers); }
TEST(FuzzInputs, PkexecAnswers) { run_folder("pkexec_answers", &fuzz_pkexec_answers); }
TEST(FuzzInputs, PageMessages) { run_folder("page_messages", &fuzz_page_messages); }
TEST(FuzzInputs, AppRequests) { run_folder("app_requests", &fuzz_app_requests); }

} // namespace
