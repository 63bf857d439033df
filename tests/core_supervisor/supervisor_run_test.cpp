// The supervisor with the Velcor double: connect to stop, the exit monitor,
// the health check's gateway change, retries and the kill-switch hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "follow_up_fakes.hpp"
#include "support/fake_app.hpp"

namespace {

using core_supervisor::inner_of;
using testing_support::eventually;
using testing_support::FakeApp;

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class SlowProbe final : public core_supervisor::TunnelProbe {
public:
    std::optional<double> latency_ms(const std::string&) override {
        ++probes;
        return 2500.0;
    }
    std::atomic<int> probes{0};
};

class SupervisorRun : public ::testing::Test {
protected:
    explicit SupervisorRun(double scale = 0.05) : app(scale), session(app.root() / "double") {}

    void SetUp() override {
        profile.corePath = velcor_double::place(app.root() / "bin").string();
        profile.socksAddress = "127.0.0.1:0";
        sup.set_system_proxy(calls.system_proxy());
        sup.set_chain_engine(calls.chain());
        sup.set_lan_share(calls.lan_share());
        sup.start_log_emitter(app);
    }
    void TearDown() override { (void)sup.stop_all(); }

    // Connection runs; `mim`: the secondary identity's runs instead.
    std::vector<nlohmann::ordered_json> connect_runs(bool mim = false) {
        std::vector<nlohmann::ordered_json> out;
        for (auto& r : session.records())
            if (r["mode"] == "connect" && has_arg(r, "--mim") == mim) out.push_back(r);
        return out;
    }
    bool has_arg(const nlohmann::ordered_json& run, const std::string& arg) {
        for (const auto& a : run["args"])
            if (a == arg) return true;
        return false;
    }
    bool logged(const std::string& level, const std::string& message) {
        for (const auto& e : sup.logs())
            if (e.stream == "supervisor" && e.level == level && e.message == message) return true;
        return false;
    }
    std::vector<std::string> status_states() {
        std::vector<std::string> out;
        for (const auto& e : app.events())
            if (e.name == "core-status") out.push_back(e.payload["state"]);
        return out;
    }
    bool idle_threads() {
        std::lock_guard lock(inner_of(sup).threads_mutex);
        return inner_of(sup).threads_running == 0;
    }

    FakeApp app;
    velcor_double::Session session;
    fakes::CallLog calls;
    CoreProfile profile;
    CoreSupervisor sup;
};

TEST_F(SupervisorRun, ConnectsFollowsUpAndStopsWithNoChildLeft) {
    profile.systemProxy = true;
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->state, "starting");
    ASSERT_TRUE(started->pid);
    const auto pid = *started->pid;
    EXPECT_EQ(sup.connect(app, profile).error(), "Velcor core is already running");

    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    const auto s = sup.status();
    EXPECT_EQ(s.endpoint, "162.159.198.1:443");
    EXPECT_EQ(s.latencyMs, 42.0);
    EXPECT_EQ(s.transport, "masque-h2");
    EXPECT_EQ(s.version, "velcor 2.3.0");
    EXPECT_NE(s.socksAddress, "127.0.0.1:0");
    EXPECT_TRUE(core_supervisor::is_socket_address(s.socksAddress));
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return e.name == "core-status" && e.payload["state"] == "connected"; }));
    ASSERT_TRUE(eventually([&] { return calls.peek().size() >= 3; }));
    EXPECT_THAT(calls.take(), ::testing::ElementsAre("chain.listen_address", "lan.set_upstream " + s.socksAddress,
                                                     "proxy.apply socks " + s.socksAddress));

    auto stopped = sup.disconnect();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->state, "idle");
    EXPECT_FALSE(stopped->pid);
    EXPECT_FALSE(stopped->blocking);
    EXPECT_EQ(stopped->version, "velcor 2.3.0");  // kept by a stop
    EXPECT_TRUE(process_gone(pid));
    EXPECT_THAT(calls.take(), ::testing::ElementsAre("chain.stop", "lan.stop", "proxy.restore"));
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return e.name == "core-status" && e.payload["state"] == "idle"; }));
    const auto states = status_states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "connected"), 1);
    EXPECT_TRUE(eventually([&] { return idle_threads(); }));
    EXPECT_TRUE(app.wait_for_event([](const auto& e) {
        return e.name == "core-logs" && e.payload.dump().find("session transport=masque-h2") != std::string::npos;
    }));
}

TEST_F(SupervisorRun, RefusedStartsLeaveNoConnection) {
    profile.corePath = (app.root() / "missing" / "velcor").string();
    const auto before = sup.generation();
    auto started = sup.connect(app, profile);
    EXPECT_FALSE(started);
    EXPECT_EQ(sup.status(), CoreStatus::idle());
    EXPECT_FALSE(inner_of(sup).connection);
    EXPECT_EQ(sup.generation(), before + 1);

    profile.socksAddress = "nowhere";
    EXPECT_FALSE(sup.connect(app, profile));
    EXPECT_EQ(sup.generation(), before + 1);  // validation refuses before a generation opens
}

TEST_F(SupervisorRun, CoreExitTextsWithoutRetry) {
    struct Case {
        std::string script, reason;
    };
    const std::vector<Case> cases = {
        {"[connect]\nexit 0\n", "The Velcor core exited"},
        {"[connect]\nexit 1\n", "The Velcor core exited with exit code: 1"},
        {"[connect]\nsignal 15\n", "The Velcor core exited with signal: 15 (SIGTERM)"},
    };
    profile.autoReconnect = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        session.set_script(c.script);
        ASSERT_TRUE(sup.connect(app, profile));
        ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
        const auto s = sup.status();
        EXPECT_EQ(s.lastError, c.reason + ". Not retried, because \"keep me connected\" is off.");
        EXPECT_FALSE(s.pid);
        EXPECT_FALSE(inner_of(sup).connection);
        EXPECT_TRUE(logged("error", "gave up after 8 attempts: " + c.reason));
        ASSERT_TRUE(sup.stop_all());
    }
}

TEST_F(SupervisorRun, SlowGatewayIsReplacedUnderANewGeneration) {
    auto probe = std::make_shared<SlowProbe>();
    sup.set_tunnel_probe(probe);
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started);
    const auto first_pid = *started->pid;
    const auto g = sup.generation();
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 2 && sup.status().state == "connected"; }));
    EXPECT_TRUE(logged("warn",
                       "this gateway has been slower than 2000ms for 3 checks in a row; searching for a better one "
                       "rather than staying on it"));
    EXPECT_GE(probe->probes.load(), 3);
    EXPECT_EQ(sup.generation(), g + 1);
    EXPECT_TRUE(process_gone(first_pid));
    EXPECT_NE(sup.status().pid, first_pid);
    const auto runs = connect_runs();
    EXPECT_TRUE(has_arg(runs[0], "--quick-reconnect"));
    EXPECT_TRUE(has_arg(runs[1], "--no-quick-reconnect"));
    EXPECT_FALSE(inner_of(sup).connection->profile.quickReconnect);
}

TEST_F(SupervisorRun, GatewayChangeKeepsAKillSwitchTargetSet) {
    profile.killSwitch = true;
    profile.systemProxy = true;
    sup.set_tunnel_probe(std::make_shared<SlowProbe>());
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 2 && sup.status().state == "connected"; }));
    const auto calls_made = calls.take();
    EXPECT_EQ(std::count(calls_made.begin(), calls_made.end(), "proxy.restore"), 0);
    std::lock_guard lock(calls.state_mutex);
    EXPECT_TRUE(calls.target);
}

TEST_F(SupervisorRun, NoGatewayLineEndsTheCoreAndTheRetryUsesTheOtherTransport) {
    session.set_script(
        "[connect #1]\nout 2026-01-01T00:00:00Z  WARN velcor: No usable MASQUE gateway found\nhang\n");
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 2 && sup.status().state == "connected"; }));
    EXPECT_TRUE(logged("warn", "a full sweep found no gateway; trying the other transport rather than repeating it"));
    const auto runs = connect_runs();
    EXPECT_TRUE(has_arg(runs[0], "--h2"));
    EXPECT_FALSE(has_arg(runs[1], "--h2"));
    EXPECT_EQ(sup.status().transport, "masque-h3");
}

TEST_F(SupervisorRun, DisplacedCoreIsEndedAndReaped) {
    auto& in = inner_of(sup);
    const auto g = in.advance_generation();
    ASSERT_TRUE(in.start_core_attempt(app, profile, 0, g, false));
    const auto first = *sup.status().pid;
    ASSERT_TRUE(in.start_core_attempt(app, profile, 0, g, false));
    const auto second = *sup.status().pid;
    EXPECT_NE(first, second);
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(sup.core_running());
}

TEST_F(SupervisorRun, StopBetweenStoringTheCoreAndItsStatusWins) {
    auto& in = inner_of(sup);
    const auto g = in.advance_generation();
    in.on_core_stored = [&] { ASSERT_TRUE(sup.stop_all()); };
    ASSERT_TRUE(in.start_core_attempt(app, profile, 0, g, true));
    EXPECT_EQ(sup.status().state, "idle");
    EXPECT_FALSE(sup.status().pid);
    EXPECT_FALSE(sup.core_running());
}

TEST_F(SupervisorRun, LinesOfAnEarlierRunOnlyLog) {
    session.set_script("[connect]\nhang\n");
    ASSERT_TRUE(sup.connect(app, profile));
    auto& in = inner_of(sup);
    const auto current = sup.status();
    const core_supervisor::CoreRun stale{sup.generation(), *current.pid + 1};
    in.handle_core_line("stdout", "socks5 listening on 127.0.0.1:1900 and reconnecting", stale);
    in.handle_core_line("stderr", "ERROR scan deadline reached with no gateway - x", stale);
    EXPECT_EQ(sup.status(), current);
    EXPECT_TRUE(sup.core_running());
    EXPECT_EQ(sup.logs().back().message, "ERROR scan deadline reached with no gateway - x");
    // The current run's own line still counts.
    in.handle_core_line("stdout", "socks5 listening on 127.0.0.1:1900", core_supervisor::CoreRun{sup.generation(), *current.pid});
    EXPECT_EQ(sup.status().state, "connected");
}

}  // namespace
