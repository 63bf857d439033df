// The whole program while one local program holds 1,100 slow heads open at
// the bridge: none of them reaches the core, the program's threads and
// descriptors stay bounded, honest clients are served, and Save and Stop
// work, at the open-file limit too. The run prints what it measured.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>

#include "doubles/velcor-double/velcor_double.hpp"
#include "http_bridge/harness_home.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "http_bridge/slow_flood.hpp"
#include "platform/open_files.hpp"
#include "profile/profile.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"

namespace {

using platform::SocketAddress;
using platform::TcpStream;
using testing_support::eventually;
using testing_support::Harness;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Names that start with a dot are left out, among them "." and "..". A directory that can't be
// opened gives 0, so a sample of a process that has gone can't raise a maximum.
std::size_t entries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Lines of the core's record of CONNECTs that name `host`.
std::size_t connects_to(const std::filesystem::path& log, const std::string& host) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(host) != std::string::npos;
    return n;
}

// Sorts its own copy, so the caller's order stays, and takes the value at index q times n, cut to
// a whole number. Of 40 samples, 0.5 gives index 20 and 0.95 index 38; the min keeps a q of 1 on
// the last element.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Limit {
    const char* what;
    std::optional<rlim_t> open_files; // the harness's; none: as the program raises it
    std::size_t tunnels;              // held open besides the flood, to reach the limit
};

TEST(BridgeFlood, SlowHeadsFromOneProgramReachNothingAndLeaveSaveAndStopWorking) {
    // The client ends of the tunnels are held in this process, so its own limit is raised first;
    // the 700 of the second run goes to the harness.
    auto own_limit = platform::raise_open_file_limit();
    if (!own_limit || *own_limit < 8192) GTEST_SKIP() << "this test needs 8192 descriptors of its own";
    const Limit limits[] = {{"the program's own limit", std::nullopt, 0}, {"a limit of 700", 700, 700}};
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.what);
        doubles::HarnessHome home;
        const auto& dir = home.dir;
        velcor_double::Session session(dir.path() / "double");
        doubles::HttpOrigin origin("from origin");
        const auto socks_log = dir.path() / "connects.log";
        ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().to_string().c_str(), 1);
        ::setenv("VELCOR_DOUBLE_SOCKS_LOG", socks_log.c_str(), 1);
        CoreProfile profile;
        profile.corePath = velcor_double::place(dir.path() / "bin").string();
        profile.socksAddress = "127.0.0.1:0";
        // home.bridge() reads the bridge's address from the proxy settings, so the run needs the
        // system proxy on to find it.
        profile.systemProxy = true;
        Harness harness(home.env(), {}, {}, limit.open_files);
        int id = 0;
        // Each command waits for the answer to its own fresh id. No answer becomes an object with
        // only "error", so the checks for "ok" fail with a readable text instead of reading an
        // empty optional.
        auto ask = [&](const std::string& cmd, Json args = Json::object()) {
            harness.send(++id, cmd, std::move(args));
            auto a = harness.answer(id);
            return a ? *a : Json{{"error", "no answer to " + cmd}};
        };
        const Json start_args{{"profile", profile.to_json_value()}};
        auto started = ask("start_core", start_args);
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        ASSERT_TRUE(eventually([&] { return home.bridge().has_value(); }, 60s));
        const SocketAddress bridge = *home.bridge();

        const std::string proc = "/proc/" + std::to_string(harness.pid());
        std::size_t most_threads = 0;
        std::size_t most_descriptors = 0;
        // Keeps the highest counts, but sees only the moments it is called at: before each honest
        // request, on each poll of the flood and around Save and Stop.
        auto sample = [&] {
            most_threads = std::max(most_threads, entries(proc + "/task"));
            most_descriptors = std::max(most_descriptors, entries(proc + "/fd"));
        };
        // Tunnels held open, which at the lowered limit take the descriptors
        // the network may have.
        std::vector<TcpStream> tunnels;
        // Stops at the first tunnel that fails. Replies aren't read, and the vector keeps the
        // sockets open until it is cleared after the flood.
        for (std::size_t i = 0; i < limit.tunnels; ++i) {
            auto t = platform::connect_tcp(bridge, 20s);
            if (!t || !t->write_all("CONNECT www.example.org:80 HTTP/1.1\r\n\r\n").ok()) break;
            tunnels.push_back(std::move(t).value());
        }
        std::vector<double> honest_ms;
        int served = 0;
        auto honest_request = [&] {
            sample();
            const auto began = Clock::now();
            // Only the origin's exact reply adds 1. The time is recorded either way, so the
            // percentiles cover unserved clients too.
            served += doubles::exchange(bridge, "GET http://www.example.org/ HTTP/1.1\r\n\r\n") == origin.reply();
            honest_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        };
        for (int i = 0; i < 40; ++i) honest_request();
        const double quiet_p50 = percentile(honest_ms, 0.5);
        const double quiet_p95 = percentile(honest_ms, 0.95);
        // The first 40 requests were the quiet baseline; both are reset so that the figures below
        // cover the 40 made during the flood.
        honest_ms.clear();
        served = 0;
        {
            // The head has no blank line to end it, so the request stays unfinished. The block
            // keeps the flood alive through the honest requests, Save and Stop.
            doubles::SlowFlood flood(bridge, 1100, "GET http://unfinished.test/ HTTP/1.1\r\nX-Slow: ");
            // Every one opened and, while the program takes clients, as many
            // again closed for newer ones.
            const std::size_t opened = limit.open_files ? 1100 : 2200;
            EXPECT_TRUE(eventually(
                [&] {
                    sample();
                    return flood.opened() >= opened;
                },
                60s))
                << flood.opened() << " opened";
            for (int i = 0; i < 40; ++i) honest_request();
            const auto saved = ask("save_profile", Json{{"profile", profile.to_json_value()}});
            EXPECT_TRUE(saved.contains("ok")) << saved.dump();
            sample();
            const auto stopped = ask("stop_core");
            EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
            EXPECT_FALSE(home.bridge().has_value()) << "the desktop's proxy was put back";
            sample();
        }
        tunnels.clear();
        const std::size_t unfinished = connects_to(socks_log, "unfinished.test");
        std::printf(
            "[figures] %s: threads at most %zu, descriptors at most %zu, honest clients %d of 40 served, "
            "p50 %.2f ms, p95 %.2f ms (before the flood %.2f, %.2f), unfinished requests at the core %zu\n",
            limit.what, most_threads, most_descriptors, served, percentile(honest_ms, 0.5), percentile(honest_ms, 0.95),
            quiet_p50, quiet_p95, unfinished);
        // A head that was sent on would show in the core's record or among the requests the origin
        // received, so both are searched.
        EXPECT_EQ(unfinished, 0u);
        for (const auto& got : origin.received()) EXPECT_EQ(got.find("unfinished"), std::string::npos);
        // With 1,100 slow clients held at once, fewer than 600 threads rules out one for each, and
        // fewer than 2,000 descriptors rules out two for each, which would be 2,200.
        EXPECT_LT(most_threads, 600u);
        EXPECT_LT(most_descriptors, 2000u);
        // At the lowered limit the tunnels compete for the same descriptors, so the number served
        // is only printed there.
        if (!limit.open_files) {
            EXPECT_GE(served, 36) << served << " of 40 honest clients served";
        }
        EXPECT_EQ(harness.finish(), 0);
        ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
        ::unsetenv("VELCOR_DOUBLE_SOCKS_LOG");
    }
}

} // namespace
