/*
 * Checks a report's text and requested name, then writes it into a private folder. Both are
 * checked before the file system is touched, so a refused request leaves no folder or file behind.
 */
#include "core_supervisor/report.hpp"

#include "core_supervisor/core_locator_internal.hpp"
#include "platform/atomic_file.hpp"
#include "platform/stored_file.hpp"
#include "platform/utf8.hpp"

namespace core_supervisor {

namespace fs = std::filesystem;

namespace {

// Explicit ranges keep the answer independent of the locale, and bytes of 0x80 and above fail
// whether char is signed or not.
bool allowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

platform::Result<std::string> write_report(const app::AppHandle& app, const std::string& contents,
                                           const std::string& filename) {
    static constexpr const char* kInvalidName = "the report file name is invalid";
    // Trimmed for this test only; the size limit and the write take the text with its outer white
    // space.
    if (platform::trim_white_space(contents).empty()) return platform::fail("the report is empty");
    if (contents.size() > kLargestReport) return platform::fail("the report is too large to save");
    const std::string name(platform::trim_white_space(filename));
    if (name.empty() || name.size() > 128) return platform::fail(kInvalidName);
    // The length test keeps size() - 4 from wrapping on a name such as "a". The match is
    // case-sensitive, so "a.TXT" is refused, while a bare ".txt" passes here and fails the
    // leading-dot test.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
        return platform::fail("reports are saved as .txt");
    // Only plain names: no folder separator, no "..", nothing outside ASCII.
    if (name.front() == '.') return platform::fail(kInvalidName);
    for (char c : name)
        if (!allowed(c)) return platform::fail(kInvalidName);

    const fs::path app_dir = app.paths().app_dir;
    if (app_dir.empty()) return platform::fail("cannot resolve app config directory: no folder for the application");
    const fs::path reports = app_dir / "reports";
    // What the user did and where: theirs alone.
    if (auto made = platform::make_private_folder(reports); !made)
        return platform::fail("cannot create the reports directory: " + made.error());
    const fs::path file = reports / name;
    auto written = platform::write_file_atomically(file, contents);
    if (!written) return platform::fail("cannot save the report: " + written.error());
    return platform::lossy_utf8(file.string());
}

} // namespace core_supervisor
