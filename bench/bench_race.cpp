// Figures of a race of every lane (four trial cores of the Velcor double,
// Psiphon and Tor stand-ins) whose ways out all answer at once: the time from
// the call to the answer beyond the fixed waits, and the most threads and
// processes it had running at one time.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "doubles/velcor-double/velcor_double.hpp"
#include "race/race.hpp"
#include "race/race_fakes.hpp"
#include "support/fake_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Processes whose parent is this one.
int count_children() {
    const std::string me = std::to_string(::getpid());
    int n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            // The process may be gone by the time it is read.
            const int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[512];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (got <= 0) continue;
            const std::string text(buffer, static_cast<std::size_t>(got));
            auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            // ") S PPID ..."
            auto ppid_at = text.find(' ', close + 2);
            if (ppid_at != std::string::npos && text.compare(ppid_at + 1, me.size() + 1, me + " ") == 0) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Samples threads and child processes until stopped; keeps the peaks.
struct PeakWatch {
    std::atomic<bool> stop{false};
    std::atomic<int> threads{0};
    std::atomic<int> children{0};
    std::thread sampler{[this] {
        while (!stop) {
            threads = std::max(threads.load(), count_entries("/proc/self/task") - 1); // less the sampler
            children = std::max(children.load(), count_children());
            std::this_thread::sleep_for(1ms);
        }
    }};
    ~PeakWatch() {
        stop = true;
        sampler.join();
    }
};

struct Figures {
    std::vector<double> ms;
    int threads = 0;
    int children = 0;
};

} // namespace

int main() {
    testing_support::FakeApp app(1.0);
    // Every lane starts at once and nothing waits for another: what is left
    // is the race's own cost (trial cores started, probed, ended and reaped).
    app.mutable_timings().race_lane_stagger = 0ms;
    app.mutable_timings().race_engine_grace = 0ms;
    velcor_double::Session session(app.root() / "double");
    auto outside = race_testing::answering_outside();
    ::setenv("VELCOR_DOUBLE_OUTSIDE", outside.address().to_string().c_str(), 1);
    auto psiphon = std::make_shared<race_testing::FakeWayOut>("Psiphon", outside.address());
    auto tor = std::make_shared<race_testing::FakeWayOut>("Tor", outside.address());
    CoreProfile profile;
    profile.corePath = velcor_double::place(app.root() / "bin").string();
    session.set_script(std::string("[connect]\n") + race_testing::kCarries);

    race::RaceServices services;
    services.psiphon = psiphon;
    services.tor = tor;
    services.probe = race_testing::probe_through;
    testing_support::TempDir none;
    CoreSupervisor supervisor;

    const int idle_threads = count_entries("/proc/self/task");
    for (bool engine_first : {true, false}) {
        // Psiphon and Tor answer at once too, or only once the engine has.
        psiphon->script(engine_first ? 60s : 0ms);
        tor->script(engine_first ? 60s : 0ms);
        Figures f;
        for (int run = 0; run < 20; ++run) {
            PeakWatch watch;
            const auto start = Clock::now();
            auto result = race::race_carriers(app, supervisor, profile, services);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!result.ok() || !result->winner) {
                std::fprintf(stderr, "race failed: %s\n", result.ok() ? "no winner" : result.error().c_str());
                return 1;
            }
            f.ms.push_back(ms);
            f.threads = std::max(f.threads, watch.threads.load());
            f.children = std::max(f.children, watch.children.load());
        }
        std::sort(f.ms.begin(), f.ms.end());
        std::printf("race of 6 lanes, %s: call to answer median %7.1f ms  p90 %7.1f ms  max %7.1f ms (20 runs)\n",
                    engine_first ? "engines only carry" : "all carry at once", f.ms[10], f.ms[18], f.ms.back());
        std::printf("  peak threads %d (%d before the race), peak child processes %d\n", f.threads, idle_threads - 1,
                    f.children);
    }
    std::printf("  threads after the last race: %d; trial cores left: %d\n", count_entries("/proc/self/task") - 1,
                count_children());
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
    return 0;
}
