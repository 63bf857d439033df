// Figures of what a connect with bypassIranSites writes before the core
// starts (the generated routes file from the embedded lists), of building a
// core command, and of a profile save (validation, protection, atomic write).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core_supervisor/core_command.hpp"
#include "core_supervisor/routes_file.hpp"
#include "profile/profile_file.hpp"
#include "support/fake_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
void measure(const char* what, int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        // Nothing checks a result here, so the callables abort on failure; a call that fails early
        // can't pass for a fast one.
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Median and p90 are picked by index from the sorted times: 30 runs give ms[15] and ms[27].
    // runs must be at least 1, or the indexing reads an empty vector.
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %8.3f ms   p90 %8.3f ms   (%d runs)\n", what, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                runs);
}

} // namespace

int main() {
    testing_support::FakeApp app(1.0);
    const auto target = app.paths().app_dir / "routing" / "generated-routes.txt";
    const auto user = app.root() / "user-routes.txt";
    {
        // The enclosing block closes the stream, so the rules are flushed to the file before a
        // timed run reads them.
        std::ofstream out(user);
        out << "[block]\n";
        for (int i = 0; i < 1000; ++i) out << "ads" << i << ".example\n";
        out << "[direct]\n";
        for (int i = 0; i < 1000; ++i) out << "10." << i / 256 << "." << i % 256 << ".0/24\n";
    }
    measure("write_routes_file, embedded lists only", 30, [&] {
        if (!core_supervisor::write_routes_file(target, std::nullopt).ok()) std::abort();
    });
    measure("write_routes_file, plus 2000 user rules", 30, [&] {
        if (!core_supervisor::write_routes_file(target, user.string()).ok()) std::abort();
    });
    // Takes the size of what the last run above left at target, so it includes the 2000 user
    // rules.
    std::printf("%-44s %zu bytes\n", "generated routes file",
                static_cast<std::size_t>(std::filesystem::file_size(target)));

    CoreProfile p;
    measure("build_core_command, bypassIranSites off", 200, [&] {
        if (!core_supervisor::build_core_command(app, p, "/x/velcor").ok()) std::abort();
    });
    p.lanShare.password = "a password";
    measure("save_profile with a LAN password", 100, [&] {
        if (!save_profile(app, p, OptionCheck{}).ok()) std::abort();
    });
    // Loads what the save above left, so the two must stay in this order.
    measure("load_profile with a LAN password", 100, [&] {
        if (!load_profile(app).ok()) std::abort();
    });
}
