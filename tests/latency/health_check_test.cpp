// The supervisor's health check with the real round-trip probe: the Velcor
// double's SOCKS5 listener sends the probe to a loopback server of the test's
// own, which answers or stays silent as each case asks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core_supervisor/core_supervisor.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "latency/tunnel_probe.hpp"
#include "support/fake_app.hpp"

namespace {

using testing_support::eventually;

// Answers the n-th probe (from 0) at once unless `silent(n)`; a silent one
// gets no byte until the probe gives up.
class OutsideWorld {
public:
    explicit OutsideWorld(std::function<bool(int)> silent)
        : silent_(std::move(silent)), server_([this](platform::TcpStream& s) { serve(s); }) {
        ::setenv("VELCOR_DOUBLE_OUTSIDE", server_.address().to_string().c_str(), 1);
    }
    ~OutsideWorld() { ::unsetenv("VELCOR_DOUBLE_OUTSIDE"); }
    int probes() const { return probes_; }

private:
    void serve(platform::TcpStream& s) {
        if (doubles::read_head(s).find("\r\n\r\n") == std::string::npos) return;
        const int n = probes_++;
        if (silent_(n)) doubles::read_to_end(s);
        else (void)s.write_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    std::function<bool(int)> silent_;
    std::atomic<int> probes_{0};
    doubles::LoopbackServer server_;
};

class HealthCheck : public ::testing::Test {
protected:
    HealthCheck() : app(0.05), session(app.root() / "double") {
        // An answered probe stays far below the threshold even on a loaded
        // machine; a silent one fails at the probe's own limit.
        app.mutable_timings().health_slow_threshold = std::chrono::milliseconds(1000);
        app.mutable_timings().latency_probe_limit = std::chrono::milliseconds(300);
        profile.corePath = velcor_double::place(app.root() / "bin").string();
        profile.socksAddress = "127.0.0.1:0";
        sup.wire({.probe = latency::tunnel_probe(app.timings())});
        sup.start_log_emitter(app);
    }
    ~HealthCheck() override { (void)sup.stop_all(); }

    std::vector<nlohmann::ordered_json> connect_runs() {
        std::vector<nlohmann::ordered_json> out;
        for (auto& r : session.records())
            if (r["mode"] == "connect" && !has_arg(r, "--mim")) out.push_back(r); // not the secondary identity's
        return out;
    }
    static bool has_arg(const nlohmann::ordered_json& run, const std::string& arg) {
        for (const auto& a : run["args"])
            if (a == arg) return true;
        return false;
    }

    testing_support::FakeApp app;
    velcor_double::Session session;
    CoreProfile profile;
    CoreSupervisor sup;
};

TEST_F(HealthCheck, ThreeSilentProbesInARowMoveToAnotherGateway) {
    OutsideWorld world([](int) { return true; });
    ASSERT_TRUE(sup.connect(app, profile));
    const auto g = sup.generation();
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 2; }, std::chrono::seconds(60)));
    EXPECT_GE(world.probes(), 3);
    EXPECT_EQ(sup.generation(), g + 1);
    EXPECT_TRUE(app.wait_for_event([](const auto& e) {
        return e.name == "core-status" && e.payload["state"] == "reconnecting" &&
               e.payload["statusMessage"] == "Finding a faster gateway";
    }));
    const auto runs = connect_runs();
    EXPECT_TRUE(has_arg(runs[0], "--quick-reconnect"));
    EXPECT_TRUE(has_arg(runs[1], "--no-quick-reconnect"));
}

TEST_F(HealthCheck, TheMoveToAnotherGatewaySaysSoUntilTheNewCoreConnects) {
    // Every core over MASQUE waits at a gate the test opens; the first finds
    // it open.
    const auto reached = app.root() / "reached";
    const auto gate = app.root() / "gate";
    std::ofstream(gate).close();
    session.set_script(
        "[connect masque]\n"
        "out 2026-01-01T00:00:00Z  INFO velcor: hunting for a working MASQUE gateway\n"
        "touch " +
        reached.string() +
        "\n"
        "wait-file " +
        gate.string() +
        "\n"
        "out 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms\n"
        "listen\n"
        "out 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\n"
        "hang\n");
    OutsideWorld world([](int) { return true; });
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }, std::chrono::seconds(60)));
    std::filesystem::remove(gate);
    std::filesystem::remove(reached);
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 2 && std::filesystem::exists(reached); },
                           std::chrono::seconds(60)));
    const auto second = connect_runs()[1]["pid"].get<std::uint32_t>();
    // The new core is searching: its statuses, and what the page is sent,
    // still say why the connection moved.
    ASSERT_TRUE(eventually([&] { return sup.status().pid == second && sup.status().state == "scanning"; }));
    EXPECT_EQ(sup.status().statusMessage, "Finding a faster gateway");
    EXPECT_TRUE(app.wait_for_event([&](const auto& e) {
        return e.name == "core-status" && e.payload["pid"] == second && e.payload["state"] == "scanning" &&
               e.payload["statusMessage"] == "Finding a faster gateway";
    }));
    std::ofstream(gate).close();
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }, std::chrono::seconds(60)));
    EXPECT_EQ(sup.status().statusMessage, std::nullopt);
}

TEST_F(HealthCheck, AnAnswerBetweenSilentProbesStartsTheCountAgain) {
    // Silent, silent, answered, over and over: never three in a row.
    OutsideWorld world([](int n) { return n % 3 != 2; });
    ASSERT_TRUE(sup.connect(app, profile));
    const auto g = sup.generation();
    ASSERT_TRUE(eventually([&] { return world.probes() >= 9; }, std::chrono::seconds(60)));
    EXPECT_EQ(sup.generation(), g);
    EXPECT_EQ(connect_runs().size(), 1u);
    EXPECT_EQ(sup.status().state, "connected");
}

} // namespace
