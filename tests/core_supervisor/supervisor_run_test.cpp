// The supervisor with the Velcor double: connect to stop, the exit monitor,
// the health check's gateway change, retries and the kill-switch hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "core_supervisor/core_command.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "follow_up_fakes.hpp"
#include "mim_identity/mim_identity.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

namespace {

using core_supervisor::inner_of;
using testing_support::eventually;
using testing_support::FakeApp;

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Ends the core and reaps it behind the supervisor's back, so that asking
// after it or ending it fails as it would for a child the system lost. Taken
// only once its listener has been checked: a check of a core already killed
// fails the run and reaps the core itself, and the loss is never seen.
void reap_behind_the_supervisors_back(std::uint32_t pid) {
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, 0), static_cast<pid_t>(pid));
}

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
    explicit SupervisorRun(double scale = 0.05) : app(scale), session(app.root() / "double") {
        // The second identity's run is a real process start: a loaded machine
        // must not turn it into a failure of the connection under test.
        app.mutable_timings().secondary_identity_deadline = app::Timings{}.secondary_identity_deadline;
    }

    void SetUp() override {
        profile.corePath = velcor_double::place(app.root() / "bin").string();
        profile.socksAddress = "127.0.0.1:0";
        wired = {.system_proxy = calls.system_proxy(),
                 .chain = calls.chain(),
                 .lan_share = calls.lan_share(),
                 .secondary = std::make_shared<mim_identity::SecondaryIdentity>()};
        sup.wire(wired);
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
        for (const auto& e : sup.log().entries())
            if (e.stream == "supervisor" && e.level == level && e.message == message) return true;
        return false;
    }
    std::vector<std::string> status_states() {
        std::vector<std::string> out;
        for (const auto& e : app.events())
            if (e.name == "core-status") out.push_back(e.payload["state"]);
        return out;
    }
    bool idle_threads() { return inner_of(sup).threads.wait_all(std::chrono::milliseconds(0)); }

    FakeApp app;
    velcor_double::Session session;
    fakes::CallLog calls;
    CoreProfile profile;
    CoreSupervisor sup;
    core_supervisor::FollowUps wired; // what SetUp wires, for tests that add to it
};

TEST_F(SupervisorRun, ConnectsFollowsUpAndStopsWithNoChildLeft) {
    profile.systemProxy = true;
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started) << started.error();
    // A copy taken after the start: the core's first lines may already have
    // moved it on when the machine is busy.
    EXPECT_THAT(started->state, ::testing::AnyOf("starting", "scanning", "connecting", "connected"));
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
    ASSERT_TRUE(
        app.wait_for_event([](const auto& e) { return e.name == "core-status" && e.payload["state"] == "connected"; }));
    ASSERT_TRUE(eventually([&] { return calls.peek().size() >= 3; }));
    EXPECT_THAT(calls.take(), ::testing::ElementsAre("chain.listen_address", "lan.set_upstream " + s.socksAddress,
                                                     "proxy.apply socks " + s.socksAddress));

    auto stopped = sup.disconnect();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->state, "idle");
    EXPECT_FALSE(stopped->pid);
    EXPECT_FALSE(stopped->blocking);
    EXPECT_EQ(stopped->version, "velcor 2.3.0"); // kept by a stop
    EXPECT_TRUE(process_gone(pid));
    EXPECT_THAT(calls.take(), ::testing::ElementsAre("proxy.restore", "chain.stop", "lan.stop"));
    ASSERT_TRUE(
        app.wait_for_event([](const auto& e) { return e.name == "core-status" && e.payload["state"] == "idle"; }));
    // Connected once: the status goes out in batches, so a change that
    // came in a later batch (the latency, say) repeats the state.
    auto states = status_states();
    states.erase(std::unique(states.begin(), states.end()), states.end());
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
    EXPECT_EQ(sup.generation(), before + 1); // validation refuses before a generation opens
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
        EXPECT_TRUE(eventually(
            [&] { return logged("error", "not retried, because \"keep me connected\" is off: " + c.reason); }));
        EXPECT_FALSE(logged("error", "gave up after 8 attempts: " + c.reason));
        ASSERT_TRUE(sup.stop_all());
    }
}

TEST_F(SupervisorRun, GiveUpTextsNameThePinnedPeerAsTheCoreIsGivenIt) {
    struct Case {
        std::optional<std::string> peer;
        bool auto_reconnect;
        std::string last_error, log;
    };
    const std::string pinned_tail =
        " never answered. Stopped after 8 attempts \u2014 switch Endpoint back to Automatic to search instead.";
    const Case cases[] = {
        {"  192.0.2.1:443\t", true, "The pinned endpoint 192.0.2.1:443" + pinned_tail, "gave up after 8 attempts: r"},
        {"   ", true, "The pinned endpoint (unset)" + pinned_tail, "gave up after 8 attempts: r"},
        {std::nullopt, true, "The pinned endpoint (unset)" + pinned_tail, "gave up after 8 attempts: r"},
        {"192.0.2.1:443", false, "r. Not retried, because \"keep me connected\" is off.",
         "not retried, because \"keep me connected\" is off: r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_error);
        profile.endpointMode = "custom-only";
        profile.peer = c.peer;
        profile.autoReconnect = c.auto_reconnect;
        inner_of(sup).finish_failed_connection(sup.generation(), profile, "r");
        EXPECT_EQ(sup.status().lastError, c.last_error);
        EXPECT_TRUE(logged("error", c.log));
        ASSERT_TRUE(sup.stop_all());
    }
}

TEST_F(SupervisorRun, SlowGatewayIsReplacedUnderANewGeneration) {
    profile.systemProxy = true;
    auto probe = std::make_shared<SlowProbe>();
    wired.probe = probe;
    sup.wire(wired);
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
    // Without the kill switch the proxy goes back before the engine behind it stops.
    const auto made = calls.take();
    const auto restored = std::find(made.begin(), made.end(), "proxy.restore");
    ASSERT_NE(restored, made.end());
    EXPECT_LT(restored - made.begin(), std::find(made.begin(), made.end(), "chain.stop") - made.begin());
}

TEST_F(SupervisorRun, GatewayChangeKeepsAKillSwitchTargetSet) {
    profile.killSwitch = true;
    profile.systemProxy = true;
    wired.probe = std::make_shared<SlowProbe>();
    sup.wire(wired);
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 2 && sup.status().state == "connected"; }));
    const auto calls_made = calls.take();
    EXPECT_EQ(std::count(calls_made.begin(), calls_made.end(), "proxy.restore"), 0);
    std::lock_guard lock(calls.state_mutex);
    EXPECT_TRUE(calls.target);
}

TEST_F(SupervisorRun, NoGatewayLineEndsTheCoreAndTheRetryUsesTheOtherTransport) {
    session.set_script("[connect #1]\nout 2026-01-01T00:00:00Z  WARN velcor: No usable MASQUE gateway found\nhang\n");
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

TEST_F(SupervisorRun, LongLineOfMultiByteCharactersIsLoggedWhole) {
    std::string line;
    for (int i = 0; i < 34'000; ++i) line += "\u20ac"; // 102,000 bytes
    session.set_script("[connect]\nerr " + line + "\nerr done\nhang\n");
    ASSERT_TRUE(sup.connect(app, profile));
    const auto has = [&](const std::string& stream, const std::string& message) {
        for (const auto& e : sup.log().entries())
            if (e.stream == stream && e.message == message) return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return has("stderr", "done"); }));
    EXPECT_TRUE(has("stderr", line));
}

TEST_F(SupervisorRun, ACoreThatCannotBeAskedAfterOrEndedIsReported) {
    profile.autoReconnect = false;
    // A run without its exit monitor, so that nothing asks after the core
    // while it is taken away.
    auto& in = inner_of(sup);
    ASSERT_TRUE(in.start_core_attempt(app, profile, 0, in.advance_generation(), false));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    reap_behind_the_supervisors_back(*sup.status().pid);

    // Ending it fails: the stop says so, and so does the status, which no
    // longer claims the connection the user asked to end.
    auto stopped = sup.stop_all();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "failed to stop Velcor core: No such process");
    EXPECT_EQ(sup.status().state, "error");
    EXPECT_EQ(sup.status().lastError, "failed to stop Velcor core: No such process");
    EXPECT_TRUE(app.wait_for_event([](const auto& e) {
        return e.name == "core-status" && e.payload["state"] == "error" &&
               e.payload["lastError"] == "failed to stop Velcor core: No such process";
    }));

    // Asking after it fails: the monitor reports it instead of waiting
    // forever. (A monitor started with the run would reap it first.)
    const auto g = in.advance_generation();
    {
        std::lock_guard lock(in.connection_mutex);
        in.connection = core_supervisor::ActiveConnection{profile.clone(), g, 0};
    }
    ASSERT_TRUE(in.start_core_attempt(app, profile, 0, g, false));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    reap_behind_the_supervisors_back(*sup.status().pid);
    std::thread monitor([&] { in.watch_core_exit(app, g); });
    const bool reported = eventually([&] { return sup.status().state == "error"; });
    monitor.join();
    ASSERT_TRUE(reported);
    EXPECT_EQ(sup.status().lastError,
              "Cannot monitor the Velcor core: No child processes. Not retried, because \"keep me connected\" is off.");
}

// A core no wait answers for any more is not taken for a running one: not
// by the checks of whether a connection is active, nor by the hop watchdog.
TEST_F(SupervisorRun, ACoreWhoseWaitFailsCountsAsStopped) {
    auto& in = inner_of(sup);
    ASSERT_TRUE(in.start_core_attempt(app, profile, 0, in.advance_generation(), false)); // no monitor asks after it
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    ASSERT_TRUE(sup.core_running());
    reap_behind_the_supervisors_back(*sup.status().pid);

    EXPECT_FALSE(sup.core_running());
    EXPECT_EQ(inner_of(sup).find_stopped_hop(CarrierChain{CarrierKind::velcor, std::nullopt}), CarrierKind::velcor);
    EXPECT_TRUE(eventually([&] {
        return logged("warn",
                      "cannot tell whether the Velcor core still runs, so it counts as stopped: No child processes");
    }));
}

// Before, the monitor looked every 350 ms, and whatever took the dead core's
// port meanwhile was sent the requests in flight.
TEST_F(SupervisorRun, TheEndOfTheCoreIsNoticedAtOnceNotAtTheMonitorsNextLook) {
    // Nothing else wakes the monitor: neither its period nor the deadline.
    app.mutable_timings().core_exit_poll = std::chrono::hours(1);
    app.mutable_timings().core_hop_deadline_unit = std::chrono::minutes(1);
    profile.autoReconnect = false;
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(*sup.status().pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    EXPECT_EQ(sup.status().lastError,
              "The Velcor core exited with signal: 9 (SIGKILL). Not retried, because \"keep "
              "me connected\" is off.");
}

// Tries, as traffic is held, to take the port the core listened on.
class PortTakingProxy final : public core_supervisor::SystemProxyService {
public:
    platform::Result<void> apply(const core_supervisor::ProxyTarget&) override { return {}; }
    platform::Result<void> restore() override { return {}; }
    bool has_target() override { return false; }
    void hold_traffic() override {
        std::lock_guard lock(mutex);
        if (!port || taken_at_hold) return;
        taken_at_hold = platform::TcpListener::bind(*port).ok();
    }
    std::mutex mutex;
    std::optional<platform::SocketAddress> port;
    std::optional<bool> taken_at_hold;
};

// Before, the port was free from the core's end until the hold, and a
// process that bound it meanwhile was sent the requests in flight.
TEST_F(SupervisorRun, TheEndedCoresPortIsNoOnesUntilTrafficIsHeld) {
    auto proxy = std::make_shared<PortTakingProxy>();
    wired.system_proxy = proxy;
    sup.wire(wired);
    profile.autoReconnect = false;
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    const auto port = platform::SocketAddress::parse(sup.status().socksAddress);
    ASSERT_TRUE(port);
    {
        std::lock_guard lock(proxy->mutex);
        proxy->port = port;
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(*sup.status().pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(proxy->mutex);
        return proxy->taken_at_hold.has_value();
    }));
    EXPECT_FALSE(*proxy->taken_at_hold);
    // Let go once the hold began.
    EXPECT_TRUE(eventually([&] { return platform::TcpListener::bind(*port).ok(); }));
}

// Before, a core that never got ready showed "scanning" for ever.
TEST_F(SupervisorRun, ACoreThatIsNotReadyByItsConnectDeadlineFails) {
    app.mutable_timings().core_hop_deadline_unit = std::chrono::milliseconds(1);
    profile.autoReconnect = false;
    session.set_script(
        "[connect]\nout 2026-01-01T00:00:00Z  INFO velcor: hunting for a working MASQUE gateway\nhang\n");
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    const auto secs = core_supervisor::connect_deadline_secs(profile);
    EXPECT_EQ(sup.status().lastError, "Velcor did not connect in " + std::to_string(secs) +
                                          "s. Not retried, because \"keep me connected\" is off.");
    EXPECT_TRUE(process_gone(*started->pid));
}

// Before, a core that announced a port it did not listen on (or one of
// another program) was "connected", and traffic was pointed there.
TEST_F(SupervisorRun, AnAnnouncedListenerThatIsNoSocks5ServerFailsTheRun) {
    // A port nothing listens on, and one where something else answers.
    std::uint16_t closed = 0;
    {
        auto l = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
        ASSERT_TRUE(l);
        closed = l->local_address()->port;
    }
    auto web = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(web);
    struct Answering {
        platform::TcpListener& listener;
        std::thread thread{[this] {
            for (;;) {
                auto c = listener.accept();
                if (!c) return;
                (void)c->write_all("HTTP/1.0 400 Bad Request\r\n\r\n");
            }
        }};
        ~Answering() {
            listener.wake();
            thread.join();
        }
    } answering{*web};
    struct Case {
        std::string address, why;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(closed), "nothing accepts connections there (Connection refused)"},
        {web->local_address()->to_string(), "what listens there is no SOCKS5 server"},
    };
    profile.autoReconnect = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        session.set_script("[connect]\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on " + c.address +
                           "\nhang\n");
        auto started = sup.connect(app, profile);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
        EXPECT_EQ(sup.status().lastError, "The Velcor core said it listens on " + c.address + ", but " + c.why +
                                              ". Not retried, because \"keep me connected\" is off.");
        EXPECT_TRUE(process_gone(*started->pid));
        ASSERT_TRUE(sup.stop_all());
    }
    const auto states = status_states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "connected"), 0);
    EXPECT_THAT(calls.take(), ::testing::Not(::testing::Contains(::testing::StartsWith("proxy.apply"))));
}

// The engine in front of a direct connection ends by itself: the connection
// has failed, and its retry brings core and engine up again.
TEST_F(SupervisorRun, AChainEngineThatEndsFailsTheConnection) {
    profile.chain.enabled = true;
    app.mutable_timings().retry_backoff_unit = std::chrono::milliseconds(1);
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected" && calls.engine_ended; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(calls.state_mutex);
        return calls.engine.has_value();
    }));
    const auto first = *sup.status().pid;
    const auto engine_starts = [&] {
        const auto made = calls.peek();
        return std::count_if(made.begin(), made.end(), [](const auto& c) { return c.starts_with("chain.start"); });
    };
    ASSERT_EQ(engine_starts(), 1);

    calls.end_engine("the chain engine exited with signal: 9 (SIGKILL)");
    EXPECT_TRUE(app.wait_for_event([](const auto& e) {
        return e.name == "core-status" && e.payload["state"] == "reconnecting" &&
               e.payload["statusMessage"].dump().find("The chain engine exited with signal: 9 (SIGKILL)") !=
                   std::string::npos;
    }));
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected" && sup.status().pid != first; }));
    EXPECT_TRUE(eventually([&] { return engine_starts() == 2; }));

    // An engine a stop ended is no failure of anything.
    ASSERT_TRUE(sup.stop_all());
    calls.end_engine("the chain engine exited with signal: 9 (SIGKILL)");
    EXPECT_TRUE(eventually([&] { return idle_threads(); }));
    EXPECT_EQ(sup.status().state, "idle");
}

TEST_F(SupervisorRun, LinesOfAnEarlierRunOnlyLog) {
    const auto bound = app.root() / "bound";
    session.set_script("[connect]\nlisten\nwrite-file " + bound.string() + " ${socks}\nhang\n");
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bound) && std::filesystem::file_size(bound) > 0; }));
    std::string listener;
    std::getline(std::ifstream(bound), listener);
    auto& in = inner_of(sup);
    const auto current = sup.status();
    const core_supervisor::CoreRun stale{sup.generation(), *current.pid + 1};
    in.handle_core_line("stdout", "socks5 listening on 127.0.0.1:1900 and reconnecting", stale);
    in.handle_core_line("stderr", "ERROR scan deadline reached with no gateway - x", stale);
    EXPECT_EQ(sup.status(), current);
    EXPECT_TRUE(sup.core_running());
    EXPECT_EQ(sup.log().entries().back().message, "ERROR scan deadline reached with no gateway - x");
    // The current run's own line still counts.
    in.handle_core_line("stdout", "socks5 listening on " + listener,
                        core_supervisor::CoreRun{sup.generation(), *current.pid});
    EXPECT_EQ(sup.status().state, "connected");
}

} // namespace

namespace {

// Short waits: the whole back-off sequence (273 s nominal) takes under 3 s.
class SupervisorRetry : public SupervisorRun {
protected:
    SupervisorRetry() : SupervisorRun(0.01) {}

    std::vector<std::string> supervisor_lines(const std::string& level) {
        std::vector<std::string> out;
        for (const auto& e : sup.log().entries())
            if (e.stream == "supervisor" && e.level == level) out.push_back(e.message);
        return out;
    }
    std::vector<std::string> retry_lines() {
        std::vector<std::string> out;
        for (const auto& m : supervisor_lines("warn"))
            if (m.find("; retry ") != std::string::npos || m.find("holding traffic") != std::string::npos)
                out.push_back(m);
        return out;
    }
};

// Nominal waits, for what must happen long before a wait would end.
class SupervisorNominal : public SupervisorRetry {
protected:
    SupervisorNominal() { app.mutable_timings() = app::Timings{}; }
};

const std::string kExit1 = "The Velcor core exited with exit code: 1";
const std::string kSecondaryInfo =
    "registered the second device MASQUE-in-MASQUE needs, so it is ready on a network that blocks a single hop";
const std::string kSecondaryWarn =
    "could not register the second device MASQUE-in-MASQUE would need; it will be tried again after a later "
    "connection";

TEST_F(SupervisorRetry, BacksOffAlternatesTransportsAndGivesUpAfterEight) {
    session.set_script("[connect]\nexit 1\n");
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));

    const std::vector<std::string> seconds = {"3", "6", "12", "24", "48", "60", "60", "60"};
    std::vector<std::string> expected;
    for (int n = 1; n <= 8; ++n)
        expected.push_back(kExit1 + "; retry " + std::to_string(n) + " of 8 on " +
                           (n % 2 == 1 ? "masque-h3" : "masque-h2") + " in " + seconds[n - 1] + "s");
    EXPECT_EQ(retry_lines(), expected);

    const auto runs = connect_runs();
    ASSERT_EQ(runs.size(), 9u);
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(has_arg(runs[i], "--h2"), i % 2 == 0) << "run " << i;

    const auto s = sup.status();
    EXPECT_EQ(s.lastError, kExit1 + ". Stopped after 8 attempts.");
    EXPECT_EQ(s.attempt, 0u);
    EXPECT_FALSE(s.blocking);
    EXPECT_FALSE(inner_of(sup).connection);
    EXPECT_TRUE(eventually([&] { return logged("error", "gave up after 8 attempts: " + kExit1); }));
    const auto made = calls.take();
    EXPECT_GE(std::count(made.begin(), made.end(), "proxy.restore"), 9); // each pause, and the end
}

// Records which threads measure the tunnel.
class CallerProbe final : public core_supervisor::TunnelProbe {
public:
    std::optional<double> latency_ms(const std::string&) override {
        std::lock_guard lock(mutex);
        callers.push_back(std::this_thread::get_id());
        return 5.0;
    }
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return callers.size();
    }
    std::mutex mutex;
    std::vector<std::thread::id> callers;
};

// Before, every retry started one more health check that never ended, and
// each counted slow checks on its own.
TEST_F(SupervisorRetry, TwentyCoreDeathsLeaveOneHealthCheck) {
    auto probe = std::make_shared<CallerProbe>();
    wired.probe = probe;
    sup.wire(wired);
    std::string script;
    for (int n = 1; n <= 20; ++n)
        script += "[connect #" + std::to_string(n) +
                  "]\nlisten\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\nsleep 500\nexit 1\n";
    session.set_script(script);
    // The second device is there already: its registration would be a run too.
    std::filesystem::create_directories(app.paths().app_dir / "identity");
    std::ofstream(app.paths().app_dir / "identity" / "velcor-masque-secondary.toml") << "x";
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 21 && sup.status().state == "connected"; },
                           std::chrono::seconds(60)));
    const auto before = probe->calls();
    ASSERT_TRUE(eventually([&] { return probe->calls() >= before + 8; }));
    std::set<std::thread::id> checking;
    {
        std::lock_guard lock(probe->mutex);
        checking.insert(probe->callers.begin() + static_cast<std::ptrdiff_t>(before), probe->callers.end());
    }
    EXPECT_EQ(checking.size(), 1u);
}

TEST_F(SupervisorRetry, RetryStatusCarriesTheAttemptAndTheNextTransport) {
    session.set_script("[connect #1]\nexit 1\n[connect]\nwait-file " + (app.root() / "never").string() + "\n");
    profile.endpointMode = "custom-first";
    profile.peer = " 162.159.198.1:443  "; // the log names it as the core is given it, trimmed
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return connect_runs().size() == 2 && sup.status().pid; }));
    EXPECT_TRUE(logged("warn", "custom endpoint 162.159.198.1:443 failed; falling back to automatic discovery"));
    const auto s = sup.status();
    EXPECT_EQ(s.state, "starting");
    EXPECT_EQ(s.attempt, 1u);
    EXPECT_EQ(s.statusMessage, "Attempt 1 of 8 on MASQUE H3");
    EXPECT_TRUE(app.wait_for_event([](const auto& e) {
        return e.name == "core-status" && e.payload["statusMessage"] ==
                                              "The pinned endpoint failed \u00b7 searching for a working one \u00b7 "
                                              "retry 1 of 8 on MASQUE H3 in 3s";
    }));
}

TEST_F(SupervisorRetry, KillSwitchHoldsTheProxyAndStartsTheCountAgain) {
    profile.killSwitch = true;
    // The proxy points at the program, and this connection asks for it (a
    // connection without one puts the user's settings back as it starts).
    profile.systemProxy = true;
    {
        std::lock_guard lock(calls.state_mutex);
        calls.target = core_supervisor::ProxyTarget{false, "127.0.0.1:1819"};
    }
    session.set_script("[connect]\nexit 1\n");
    ASSERT_TRUE(sup.connect(app, profile));
    // Eight retries, the hold, and after its wait a first retry again.
    ASSERT_TRUE(eventually([&] { return retry_lines().size() >= 10; }));
    const auto lines = retry_lines();
    EXPECT_EQ(lines[8], kExit1 + "; holding traffic and retrying every 30s");
    EXPECT_EQ(lines[9], kExit1 + "; retry 1 of 8 on masque-h3 in 3s");
    EXPECT_TRUE(app.wait_for_event([](const auto& e) {
        return e.name == "core-status" && e.payload["blocking"] == true && e.payload["state"] == "error" &&
               e.payload["statusMessage"] ==
                   "Traffic is blocked while the tunnel is down \u00b7 trying again every 30s";
    }));
    auto made = calls.take();
    EXPECT_EQ(std::count(made.begin(), made.end(), "proxy.restore"), 0);

    ASSERT_TRUE(sup.stop_all());
    const auto s = sup.status();
    EXPECT_EQ(s.state, "idle");
    EXPECT_FALSE(s.blocking);
    made = calls.take();
    EXPECT_EQ(std::count(made.begin(), made.end(), "proxy.restore"), 1);
    EXPECT_TRUE(eventually([&] { return idle_threads(); }));
}

TEST_F(SupervisorRetry, HoldWithoutKeepMeConnectedRepeats) {
    profile.killSwitch = true;
    profile.autoReconnect = false;
    profile.systemProxy = true; // as in the test above
    {
        std::lock_guard lock(calls.state_mutex);
        calls.target = core_supervisor::ProxyTarget{false, "127.0.0.1:1819"};
    }
    session.set_script("[connect]\nexit 1\n");
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return retry_lines().size() >= 2 && connect_runs().size() >= 2; }));
    EXPECT_EQ(retry_lines()[1], kExit1 + "; holding traffic and retrying every 30s");
    EXPECT_EQ(sup.status().lastError,
              kExit1 +
                  ". Traffic is being held rather than sent in the clear \u2014 the search continues in the "
                  "background, or disconnect to put your system proxy back.");
    EXPECT_FALSE(has_arg(connect_runs()[1], "--h2")); // a hold retry starts as a first retry would
    EXPECT_TRUE(inner_of(sup).connection);
}

TEST_F(SupervisorRetry, EchFailureGivesUpAtOnce) {
    session.set_script(
        "[connect]\nerr 2026-01-01T00:00:00Z ERROR velcor: handshake failed - ECH_CONFIG_INVALID\n"
        "sleep 300\nexit 1\n");
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    EXPECT_EQ(sup.status().lastError, "ECH_CONFIG_INVALID. Change the ECH/resolver settings or reconnect to retry.");
    EXPECT_TRUE(eventually([&] { return logged("error", "gave up after 8 attempts: ECH_CONFIG_INVALID"); }));
    EXPECT_TRUE(retry_lines().empty());
    EXPECT_EQ(connect_runs().size(), 1u);
}

// The wait for a core's last lines is bounded: a process it started that
// keeps its output open does not keep its exit from being handled.
TEST_F(SupervisorRetry, AnOutputHeldOpenPastTheCoresEndDoesNotStallItsExit) {
    app.mutable_timings().core_output_after_exit = std::chrono::milliseconds(50);
    profile.autoReconnect = false;
    const auto let_go = app.root() / "let-go";
    session.set_script("[connect]\nhold-output-until " + let_go.string() + "\nexit 1\n");
    ASSERT_TRUE(sup.connect(app, profile));
    const bool handled = eventually([&] { return sup.status().state == "error"; });
    std::ofstream(let_go).put('\n');
    ASSERT_TRUE(handled);
    EXPECT_EQ(sup.status().lastError, kExit1 + ". Not retried, because \"keep me connected\" is off.");
    EXPECT_TRUE(logged("warn",
                       "the output of the Velcor core stayed open after it ended (a process it started may "
                       "hold it); its end is judged without its last lines"));
}

// Before, traffic held only once the core's last lines had been read: a
// process the core started that kept its output open left the desktop's
// proxy and the share carrying, and the status "connected", for as long as
// the wait for those lines lasted. Now only the judgement of the end waits.
TEST_F(SupervisorRetry, TrafficHoldsAtACoresEndWhileItsLastLinesAreStillAwaited) {
    app.mutable_timings().core_output_after_exit = std::chrono::seconds(60); // longer than the watch below
    profile.systemProxy = true;
    profile.killSwitch = true;
    profile.autoReconnect = false;
    profile.lanShare.enabled = true;
    const auto let_go = app.root() / "let-go";
    session.set_script(
        "[connect]\nlisten\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\n"
        "hold-output-until " +
        let_go.string() + "\nhang\n");
    ASSERT_TRUE(sup.connect(app, profile));
    const auto carrying = [&] {
        std::lock_guard lock(calls.state_mutex);
        return calls.target && !calls.proxy_held && calls.lan_running && !calls.lan_held;
    };
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected" && carrying(); }));
    ASSERT_EQ(::kill(static_cast<pid_t>(*sup.status().pid), SIGKILL), 0);
    const bool held_meanwhile = eventually([&] {
        if (sup.status().state == "connected") return false;
        std::lock_guard lock(calls.state_mutex);
        return calls.proxy_held && calls.lan_held;
    });
    std::ofstream(let_go).put('\n');
    EXPECT_TRUE(held_meanwhile);
    // Then the end is judged: with the kill switch, held and said so.
    EXPECT_TRUE(eventually([&] { return sup.status().state == "error" && sup.status().blocking; }));
}

// Before, the exit monitor could judge the exit while the readers were still
// behind on the core's output: an ECH failure written just before the core
// exited was then taken for an ordinary failure, held and retried. A burst of
// lines ahead of it keeps the readers busy as the core ends; the failure line
// goes out on either stream, as each reader must have reached its end.
TEST_F(SupervisorRetry, TheLastLinesOfACoreThatExitsAtOnceAreReadBeforeItsExitIsJudged) {
    profile.killSwitch = true;
    profile.autoReconnect = false;
    profile.systemProxy = true; // as a connection holding the desktop's proxy has it
    constexpr int kRounds = 30;
    for (int round = 1; round <= kRounds; ++round) {
        {
            // The stop of the round before put the user's proxy back.
            std::lock_guard lock(calls.state_mutex);
            calls.target = core_supervisor::ProxyTarget{false, "127.0.0.1:1819"};
        }
        const std::string stream = round % 2 ? "err" : "out";
        std::string script = "[connect]\n";
        for (int n = 1; n <= 200; ++n)
            script += stream + " 2026-01-01T00:00:00Z INFO velcor: probing gateway " + std::to_string(n) + "\n";
        script += stream + " 2026-01-01T00:00:00Z ERROR velcor: handshake failed - ECH_CONFIG_INVALID\nexit 1\n";
        session.set_script(script);
        ASSERT_TRUE(sup.connect(app, profile)) << "round " << round;
        ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; })) << "round " << round;
        ASSERT_EQ(sup.status().lastError,
                  "ECH_CONFIG_INVALID. Change the ECH/resolver settings or reconnect to retry. Traffic is being held "
                  "rather than sent in the clear \u2014 disconnect to put your system proxy back.")
            << "round " << round << " (" << stream << ")";
        ASSERT_TRUE(retry_lines().empty()) << "round " << round;
        ASSERT_TRUE(sup.stop_all());
        ASSERT_EQ(connect_runs().size(), static_cast<std::size_t>(round));
    }
}

TEST_F(SupervisorNominal, StopDuringABackOffWaitEndsTheRetry) {
    session.set_script("[connect]\nexit 1\n");
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "reconnecting"; }));
    ASSERT_TRUE(sup.stop_all());
    // The retry thread notices at once and ends without starting a core.
    ASSERT_TRUE(eventually([&] { return idle_threads(); }));
    EXPECT_EQ(connect_runs().size(), 1u);
    EXPECT_EQ(sup.status().state, "idle");
    // A failure reported for the stopped connection changes nothing.
    inner_of(sup).handle_core_failure(app, sup.generation() - 1, "late");
    EXPECT_EQ(sup.status().state, "idle");
}

TEST_F(SupervisorRetry, SecondaryIdentityIsRegisteredOncePerRun) {
    const auto file = app.paths().app_dir / "identity" / "velcor-masque-secondary.toml";
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
    ASSERT_TRUE(eventually([&] { return logged("info", kSecondaryInfo); }));
    ASSERT_TRUE(sup.stop_all());

    std::filesystem::remove(file);
    auto again = sup.connect(app, profile);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    ASSERT_TRUE(sup.stop_all());
    ASSERT_TRUE(eventually([&] { return idle_threads(); }));
    EXPECT_EQ(connect_runs(true).size(), 1u); // not again in this run of the program
    const auto infos = supervisor_lines("info");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), kSecondaryInfo), 1);
}

TEST_F(SupervisorRetry, ChattySecondaryIdentityCoreDoesNotStall) {
    // More than a pipe holds before the file is written: unread piped output
    // would block the core until the deadline.
    session.set_script("[connect mim]\nfill-out 300000\nwrite-secondary\nhang\n");
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return logged("info", kSecondaryInfo) || logged("warn", kSecondaryWarn); }));
    EXPECT_TRUE(logged("info", kSecondaryInfo));
}

TEST_F(SupervisorNominal, SecondaryIdentityCoreThatEndsEarlyIsWarnedAtOnce) {
    session.set_script("[connect mim]\nexit 3\n");
    ASSERT_TRUE(sup.connect(app, profile));
    EXPECT_TRUE(eventually([&] { return logged("warn", kSecondaryWarn); })); // long before the 60 s deadline
}

TEST_F(SupervisorRetry, PresentSecondaryIdentityStartsNothing) {
    std::filesystem::create_directories(app.paths().app_dir / "identity");
    std::ofstream(app.paths().app_dir / "identity" / "velcor-masque-secondary.toml") << "x";
    ASSERT_TRUE(sup.connect(app, profile));
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    ASSERT_TRUE(sup.stop_all());
    ASSERT_TRUE(eventually([&] { return idle_threads(); }));
    EXPECT_TRUE(connect_runs(true).empty());
    EXPECT_FALSE(inner_of(sup).second_device.begun());
}

// While it lives, every new thread of this process asks for more stack than
// the address space holds, so none can be had.
class NoNewThreads {
public:
    NoNewThreads() {
        ::pthread_getattr_default_np(&before_);
        pthread_attr_t huge;
        ::pthread_attr_init(&huge);
        ::pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
        ::pthread_setattr_default_np(&huge);
        ::pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        ::pthread_setattr_default_np(&before_);
        ::pthread_attr_destroy(&before_);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t before_;
};

TEST(SupervisorThreads, AThreadThatCannotStartLeavesNothingForTheEndToWaitFor) {
    CoreSupervisor sup;
    auto& in = inner_of(sup);
    bool ran = false;
    {
        NoNewThreads none;
        EXPECT_THROW(in.start_thread([&ran] { ran = true; }), std::system_error);
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(in.threads.wait_all(std::chrono::milliseconds(0)))
        << "the supervisor's end would wait its whole limit for a thread that never ran";

    // A thread that does start is still waited for.
    std::promise<void> go;
    in.start_thread([gate = go.get_future().share()] { gate.wait(); });
    EXPECT_FALSE(in.threads.wait_all(std::chrono::milliseconds(0)));
    go.set_value();
    EXPECT_TRUE(in.threads.wait_all(std::chrono::seconds(20)));
}

} // namespace
