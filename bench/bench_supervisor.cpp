// Figures of the supervisor's hot paths: push_log with the emitter running
// (into a temporary core.log), and the handling of one core output line;
// then a core's lines of a mebibyte for a while (60 s, or the seconds given
// as `--long-lines N`): the program's peak memory and core.log's size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "support/fake_app.hpp"

namespace {

// An application handle that only counts what is sent.
class CountingApp final : public app::AppHandle {
public:
    // Every path lies under this object's own temporary directory, so the core.log measured here
    // is a fresh one and no real user's log is touched.
    CountingApp() {
        paths_.app_dir = dir_.path() / "app";
        paths_.log_dir = dir_.path() / "logs";
        paths_.resource_dir = dir_.path();
    }
    const app::Paths& paths() const override { return paths_; }
    const app::Timings& timings() const override { return timings_; }
    // Adds the payload's size, not one per call: a batch of 50 entries raises the count by 50.
    // Other events are ignored.
    void emit(const std::string& event, const app::Json& payload) override {
        if (event == "core-logs") entries += payload.size();
    }
    std::optional<std::filesystem::path> ask_save_path(const app::FileDialog&) override { return std::nullopt; }
    std::optional<std::filesystem::path> ask_open_path(const app::FileDialog&) override { return std::nullopt; }
    void request_exit(int) override {}

    // Atomic because main reads it while the emitter may still be sending.
    std::atomic<std::size_t> entries{0};

private:
    // Comes before the paths built from it, so it is also destroyed after them.
    testing_support::TempDir dir_;
    app::Paths paths_;
    app::Timings timings_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A figure of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    // The colon keeps a longer key with the same start from matching. stod skips the blanks before
    // the number and stops at the unit: "VmRSS:   2048 kB" gives 2048 / 1024 = 2.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024;
    // Zero stands for a key that was not found or a file that could not be read.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    double long_line_secs = 60;
    // Stops one short of the last argument, so a trailing `--long-lines` with no number leaves the
    // 60 s in place. With 0 the last block handles no line at all.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--long-lines") long_line_secs = std::stod(argv[i + 1]);
    {
        // The application is declared before the supervisor, so the supervisor, whose emitter uses
        // it, is destroyed first.
        CountingApp app;
        CoreSupervisor sup;
        sup.start_log_emitter(app);
        constexpr int kEntries = 2'000'000;
        const std::string message =
            "2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms";
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kEntries; ++i) sup.push_log("stdout", "info", message);
        // Taken before anything is printed or read from disk, so only the pushes count: 0.5 s
        // would be 4,000,000 entries/s, or 250 ns each.
        const double secs = seconds_since(start);
        std::printf("push_log with the emitter running: %.0f entries/s (%.0f ns each, %d entries)\n", kEntries / secs,
                    secs * 1e9 / kEntries, kEntries);
        std::error_code ec;
        std::printf("  sent to the page meanwhile: %zu entries; core.log %ju bytes\n", app.entries.load(),
                    std::filesystem::file_size(app.paths().log_dir / "core.log", ec));
    }
    {
        // No emitter is started in this block, so the figures leave out its work.
        CoreSupervisor sup;
        auto& in = core_supervisor::inner_of(sup);
        {
            // The inner braces release the lock before the first line is handled.
            std::lock_guard lock(in.status_mutex);
            in.status.pid = 1;
            in.status.state = "connecting";
        }
        const std::vector<std::string> lines = {
            "2026-01-01T00:00:00Z  INFO velcor: hunting for a working MASQUE gateway",
            "2026-01-01T00:00:00Z  INFO velcor: MASQUE transport: HTTP/2",
            "2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms",
            "2026-01-01T00:00:00Z DEBUG velcor: keepalive sent, rtt 38ms",
            "2026-01-01T00:00:00Z  WARN velcor: handshake took longer than expected",
        };
        constexpr int kRounds = 200'000;
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < kRounds; ++r)
            for (const auto& line : lines) sup.handle_core_line("stdout", line);
        const double secs = seconds_since(start);
        // 200,000 rounds of 5 lines make 1,000,000 lines, so 0.8 s would be 800 ns per line.
        const double n = static_cast<double>(kRounds) * static_cast<double>(lines.size());
        std::printf("handle_core_line (not connected, no follow-ups): %.0f ns per line (%.0f lines)\n", secs * 1e9 / n,
                    n);

        // Handled before the second clock starts, so the change of state is not part of the
        // connected figure.
        sup.handle_core_line("stdout", "socks5 listening on 127.0.0.1:1819");
        const auto start2 = std::chrono::steady_clock::now();
        // Repeats just the keepalive line, hence the division by the rounds alone below.
        for (int r = 0; r < kRounds; ++r) sup.handle_core_line("stdout", lines[3]);
        const double secs2 = seconds_since(start2);
        std::printf("handle_core_line (connected, follow-ups unwired): %.0f ns per line\n", secs2 * 1e9 / kRounds);
    }
    {
        CountingApp app;
        CoreSupervisor sup;
        sup.start_log_emitter(app);
        // One character short of 1,048,576, which leaves room for a newline within the mebibyte.
        const std::string line(1024 * 1024 - 1, 'x');
        // Read once the long line exists, so that line's own memory belongs to the starting
        // figure.
        const double before = status_mib("VmRSS");
        std::uintmax_t largest_log = 0;
        std::size_t lines = 0;
        const auto log = app.paths().log_dir / "core.log";
        const auto start = std::chrono::steady_clock::now();
        // The time is checked between lines, so the last one may end a little past the limit.
        while (seconds_since(start) < long_line_secs) {
            sup.handle_core_line("stdout", line);
            ++lines;
            std::error_code ec;
            // On failure file_size returns the largest possible value, which would win every
            // comparison; multiplying by !ec makes it 0, so a log missing at that moment leaves
            // the maximum as it was.
            largest_log = std::max(largest_log, std::filesystem::file_size(log, ec) * !ec);
        }
        // VmHWM is the peak since the process started, so it covers the earlier blocks as well as
        // this one.
        std::printf(
            "lines of 1 MiB for %.0f s: %zu lines, %zu entries sent; resident %.0f MiB before, %.0f MiB at "
            "the end, %.0f MiB at most; core.log at most %.1f MiB\n",
            long_line_secs, lines, app.entries.load(), before, status_mib("VmRSS"), status_mib("VmHWM"),
            static_cast<double>(largest_log) / (1024 * 1024));
    }
    return 0;
}
