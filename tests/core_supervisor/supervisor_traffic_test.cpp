// Where traffic goes, with the Velcor double and fakes of what follows it: a
// stop at any moment of a start leaves nothing of the start behind, every way
// a tunnel goes down holds what points at it, and "connected" is said only
// once traffic goes where the user asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "core_supervisor/supervisor_records.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "follow_up_fakes.hpp"
#include "platform/port_handover_internal.hpp"
#include "support/fake_app.hpp"

namespace {

using core_supervisor::inner_of;
using fakes::FakeCarrier;
using testing_support::eventually;
using testing_support::FakeApp;
using Calls = std::vector<std::string>;

const std::string kConnectThenHang = "[connect #1]\nlisten\nout socks5 listening on ${socks}\nhang\n[connect]\nhang\n";

class SupervisorTraffic : public ::testing::Test {
public:
    SupervisorTraffic() : app(0.05), session(app.root() / "double") {}
    void SetUp() override {
        profile.corePath = velcor_double::place(app.root() / "bin").string();
        profile.socksAddress = "127.0.0.1:0";
        profile.systemProxy = true;
        profile.lanShare.enabled = true;
        profile.chain.enabled = true;
        profile.chain.manual = "ss://x@h:1#A";
        sup.wire({.system_proxy = calls.system_proxy(),
                  .chain = calls.chain(),
                  .lan_share = calls.lan_share(),
                  .psiphon = psiphon,
                  .elevation = calls.elevation()});
        sup.start_log_emitter(app);
    }
    void TearDown() override {
        calls.open_gate();
        {
            std::lock_guard lock(calls.state_mutex);
            calls.on_chain_started = nullptr;
        }
        (void)sup.stop_all();
    }

    bool idle_threads() { return inner_of(sup).threads.wait_all(std::chrono::milliseconds(0)); }
    // Nothing of a connection is left: the user's own proxy values, no
    // engine, no share, no core, and "idle".
    void expect_nothing_left(const std::string& round) {
        ASSERT_TRUE(eventually([&] { return idle_threads(); })) << round;
        std::lock_guard lock(calls.state_mutex);
        EXPECT_FALSE(calls.target) << round;
        EXPECT_FALSE(calls.engine) << round;
        EXPECT_FALSE(calls.lan_running) << round;
        EXPECT_FALSE(sup.core_running()) << round;
        EXPECT_EQ(sup.status().state, "idle") << round;
    }
    bool called(const std::string& call) {
        const auto c = calls.peek();
        return std::find(c.begin(), c.end(), call) != c.end();
    }
    // The place of the first `call` in the calls so far, or their count.
    std::size_t position(const Calls& made, const std::string& call) {
        return static_cast<std::size_t>(std::find(made.begin(), made.end(), call) - made.begin());
    }
    std::uint32_t connected_core() {
        EXPECT_TRUE(eventually(
            [&] { return sup.status().state == "connected" && called("proxy.apply chain 127.0.0.1:7000"); }));
        return sup.status().pid.value_or(0);
    }

    FakeApp app;
    velcor_double::Session session;
    fakes::CallLog calls;
    std::shared_ptr<FakeCarrier> psiphon = std::make_shared<FakeCarrier>(calls, CarrierKind::psiphon, 5001);
    CoreProfile profile;
    CoreSupervisor sup;
};

// Before, a stop that came in while the engine started was followed by the
// share opening and the proxy being set to what the stop had just ended.
TEST_F(SupervisorTraffic, AStopAtAnyMomentOfAStartLeavesNothingOfIt) {
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        const bool chained = round % 2 == 1;
        profile.carriers = chained ? CarrierChain{CarrierKind::psiphon, std::nullopt}
                                   : CarrierChain{CarrierKind::velcor, std::nullopt};
        // The engine takes a moment to answer, as the real one does.
        const auto engine_takes = std::chrono::milliseconds(random() % 20);
        {
            std::lock_guard lock(calls.state_mutex);
            calls.on_chain_started = [engine_takes] { std::this_thread::sleep_for(engine_takes); };
        }
        psiphon->start_delay = std::chrono::milliseconds(random() % 50);
        const auto before = sup.generation();
        auto started = std::async(std::launch::async, [&] { return sup.connect(app, profile); });
        // The start has begun (a stop before it would be the earlier call);
        // the stop comes 0-300 ms after it, across the rounds.
        ASSERT_TRUE(eventually([&] { return sup.generation() != before; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 300 / 40));
        ASSERT_TRUE(sup.stop_all().ok());
        (void)started.get();
        expect_nothing_left("round " + std::to_string(round));
    }
}

TEST_F(SupervisorTraffic, AStopWhileTheEngineIsSlowToAnswerAfterConnectedWins) {
    std::promise<void> stopped;
    auto stop_done = stopped.get_future().share();
    std::atomic<bool> in_start{false};
    {
        std::lock_guard lock(calls.state_mutex);
        calls.on_chain_started = [&in_start, stop_done] {
            in_start = true;
            stop_done.wait();
        };
    }
    ASSERT_TRUE(sup.connect(app, profile).ok());
    ASSERT_TRUE(eventually([&] { return in_start.load(); }));
    ASSERT_TRUE(sup.stop_all().ok());
    stopped.set_value();
    expect_nothing_left("after connected");
    EXPECT_FALSE(called("lan.start 127.0.0.1:7000"));
    EXPECT_FALSE(called("proxy.apply chain 127.0.0.1:7000"));
}

// Whether thread `tid` of this process sleeps in the kernel (waiting for a
// lock, say) rather than running.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// A connect's landing (the share opened, the desktop's proxy set) is under
// way when the stop comes: once the stop has answered, the proxy is the
// user's and no share is open. The stop comes just before the landing takes
// its lock (the landing must see that its connection ended), or while the
// landing holds it (the stop must wait for it, then undo it).
TEST_F(SupervisorTraffic, AStopDuringALandingLeavesTheUsersProxyAndNoShare) {
    profile.chain.enabled = false; // the core alone: its announcement lands straight away
    struct Case {
        const char* what;
        const char* held_at; // the follow-up held while the stop comes
        bool stop_waits;     // the stop has to wait for the landing
    };
    const Case cases[] = {
        {"the stop before the landing takes its lock", "chain.listen_address", false},
        {"the stop while the landing holds its lock", "lan.start ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls.hold_at(c.held_at);
        ASSERT_TRUE(sup.connect(app, profile).ok());
        ASSERT_TRUE(calls.gate_reached());
        if (!c.stop_waits) {
            ASSERT_TRUE(sup.stop_all().ok());
            calls.open_gate();
        } else {
            const auto before = sup.generation();
            std::atomic<pid_t> stopper{0};
            auto stopped = std::async(std::launch::async, [&] {
                stopper = gettid();
                return sup.stop_all().ok();
            });
            // Opened once the stop has moved on and answered, or waits (for
            // the landing to end).
            ASSERT_TRUE(eventually([&] {
                return sup.generation() != before &&
                       (stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready || asleep(stopper));
            }));
            calls.open_gate();
            EXPECT_TRUE(stopped.get());
        }
        expect_nothing_left(c.what);
        calls.take();
    }
}

// A connect fits what an earlier connection left (its share, the desktop's
// proxy) to its own profile. Held just before that landing while a stop
// answers and the next connection comes up, it lands nothing when let go:
// the next connection keeps the share and the proxy it set, rather than
// the stopped connection's "no share, no system proxy".
TEST_F(SupervisorTraffic, ALeftoverFittingOvertakenByAStopLeavesTheNextConnectionsShareAndProxy) {
    profile.chain.enabled = false; // the core alone: its announcement lands straight away
    CoreProfile stopped = profile.clone();
    stopped.systemProxy = false;
    stopped.lanShare.enabled = false;
    inner_of(sup).before_fitting_leftovers_for_testing = [this] { calls.add("supervisor.fit_leftovers"); };
    calls.hold_at("supervisor.fit_leftovers"); // the first connect's only
    auto overtaken = std::async(std::launch::async, [&] { return sup.connect(app, stopped); });
    const std::shared_ptr<void> let_go_at_the_end(nullptr, [this](void*) { calls.open_gate(); });
    ASSERT_TRUE(calls.gate_reached());
    ASSERT_TRUE(sup.stop_all().ok());
    ASSERT_TRUE(sup.connect(app, profile).ok());
    const auto carrying = [&] {
        std::lock_guard lock(calls.state_mutex);
        return calls.target.has_value() && calls.lan_running;
    };
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected" && carrying(); }));
    calls.take();
    calls.open_gate();
    (void)overtaken.get();
    EXPECT_TRUE(carrying());
    for (const auto& call : calls.take())
        EXPECT_FALSE(call.starts_with("proxy.restore") || call.starts_with("lan.fit") || call == "lan.stop") << call;
    EXPECT_EQ(sup.status().state, "connected");
    inner_of(sup).before_fitting_leftovers_for_testing = nullptr;
}

// Each way the tunnel goes down with the kill switch on: the desktop's proxy
// and the share hold before the engine in front of the dead listener stops
// (or, with the network device up, turns everything away), so nothing
// names or dials a port nobody owns.
TEST_F(SupervisorTraffic, EveryWayDownHoldsTheProxyTheShareAndTheEngine) {
    struct Case {
        const char* name;
        bool chained = false;
        bool full_tunnel = false;
        std::function<void(SupervisorTraffic&)> go_down;
        // The call that ends what the engine led to, which must come after the hold.
        std::string ended;
        // Held by the time go_down returns (it ends the core itself), not
        // only once a later failure holds.
        bool held_at_once = false;
    };
    const auto kill_core = [](SupervisorTraffic& t) {
        const auto pid = t.sup.status().pid;
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    };
    const std::vector<Case> cases = {
        {"the core dies", false, false, kill_core, "chain.stop"},
        {"the core dies under the full tunnel", false, true, kill_core, "chain.hold"},
        {"a gateway change", false, false,
         [](SupervisorTraffic& t) { inner_of(t.sup).seek_faster_gateway(t.app, t.sup.generation()); }, "chain.stop",
         true},
        {"Psiphon dies", true, false, [](SupervisorTraffic& t) { t.psiphon->running = false; }, "psiphon.stop"},
        {"the exit changes", true, false,
         [](SupervisorTraffic& t) {
             t.psiphon->fail_with = "Psiphon did not connect in 315s";
             (void)t.sup.change_exit_region(t.app, "NL");
         },
         "psiphon.stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)sup.stop_all();
        calls.take();
        psiphon->fail_with.reset();
        calls.elevated = c.full_tunnel;
        session.set_script(kConnectThenHang);
        // The script's run count starts again, so the first run connects.
        std::filesystem::remove(app.root() / "double" / "velcor-double.script.runs-connect");
        profile.killSwitch = true;
        profile.fullTunnel = c.full_tunnel;
        profile.carriers = c.chained ? CarrierChain{CarrierKind::psiphon, std::nullopt}
                                     : CarrierChain{CarrierKind::velcor, std::nullopt};
        ASSERT_TRUE(sup.connect(app, profile).ok());
        connected_core();
        calls.take();
        c.go_down(*this);
        if (c.held_at_once) {
            EXPECT_TRUE(called("proxy.hold"));
            EXPECT_TRUE(called("lan.hold"));
        }
        ASSERT_TRUE(eventually([&] { return called(c.ended); }));
        const auto made = calls.peek();
        EXPECT_LT(position(made, "proxy.hold"), position(made, c.ended));
        EXPECT_LT(position(made, "lan.hold"), position(made, c.ended));
        std::lock_guard lock(calls.state_mutex);
        EXPECT_TRUE(calls.target);
        EXPECT_TRUE(calls.proxy_held);
        if (c.full_tunnel) {
            EXPECT_TRUE(calls.engine);
            EXPECT_TRUE(calls.engine_held);
        } else {
            EXPECT_FALSE(calls.engine);
        }
    }
}

// The status leaves "connected" once the proxy and the share hold, not only
// once the engine in front of the dead hop has ended: an engine busy with
// many connections took half a second to end after a Tor was killed.
TEST_F(SupervisorTraffic, TheStatusLeavesConnectedWhileTheEngineInFrontIsStillEnding) {
    struct Case {
        const char* name;
        bool chained;
        std::function<void(SupervisorTraffic&)> go_down;
    };
    const Case cases[] = {
        {"the core dies", false,
         [](SupervisorTraffic& t) { ASSERT_EQ(::kill(static_cast<pid_t>(*t.sup.status().pid), SIGKILL), 0); }},
        {"Psiphon dies", true, [](SupervisorTraffic& t) { t.psiphon->running = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)sup.stop_all();
        session.set_script(kConnectThenHang);
        std::filesystem::remove(app.root() / "double" / "velcor-double.script.runs-connect");
        profile.killSwitch = true;
        profile.carriers = c.chained ? CarrierChain{CarrierKind::psiphon, std::nullopt}
                                     : CarrierChain{CarrierKind::velcor, std::nullopt};
        ASSERT_TRUE(sup.connect(app, profile).ok());
        connected_core();
        calls.hold_at("chain.stop");
        c.go_down(*this);
        ASSERT_TRUE(calls.gate_reached());
        EXPECT_TRUE(eventually([&] { return sup.status().state != "connected"; }, std::chrono::seconds(5)));
        calls.open_gate();
    }
}

// A hop that ended before the watch first looked (its service had let its
// process go, so it gives no signal to wait on) is heard at once, not a
// watch period later: with a real Tor killed that early, the status read
// "connected" for 2.8 s.
TEST_F(SupervisorTraffic, AHopThatEndedBeforeTheWatchLookedIsHeardAtOnce) {
    app.mutable_timings().hop_watchdog_period = std::chrono::minutes(1);
    profile.killSwitch = true;
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    {
        std::lock_guard lock(calls.state_mutex);
        calls.on_chain_started = [this] { psiphon->running = false; };
    }
    ASSERT_TRUE(sup.connect(app, profile).ok());
    EXPECT_TRUE(eventually([&] { return sup.status().state == "error"; })) << sup.status().state;
}

// Before, the ECH give-up held the proxy on the stopped engine's port and
// said nothing of it.
TEST_F(SupervisorTraffic, AnEchGiveUpWithTheKillSwitchHoldsAndSaysSo) {
    profile.killSwitch = true;
    session.set_script("[connect]\nlisten\nout socks5 listening on ${socks}\nwait-file " +
                       (app.root() / "go").string() +
                       "\nerr 2026-01-01T00:00:00Z ERROR velcor: handshake failed - ECH_CONFIG_INVALID\nexit 1\n");
    ASSERT_TRUE(sup.connect(app, profile).ok());
    connected_core();
    std::ofstream(app.root() / "go") << "";
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    const CoreStatus s = sup.status();
    EXPECT_TRUE(s.blocking);
    EXPECT_EQ(s.lastError,
              "ECH_CONFIG_INVALID. Change the ECH/resolver settings or reconnect to retry. Traffic is being held "
              "rather than sent in the clear \u2014 disconnect to put your system proxy back.");
    std::lock_guard lock(calls.state_mutex);
    EXPECT_TRUE(calls.proxy_held);
    EXPECT_FALSE(calls.engine);
}

// The status tells what carries: a chain the user asked for that does not
// start is a failure (not the tunnel alone), a proxy that could not be set is
// said, and a connect during a hold answers what is true.
TEST_F(SupervisorTraffic, TheStatusSaysWhatCarries) {
    {
        std::lock_guard lock(calls.state_mutex);
        calls.engine_refusal = "add a subscription or a config before turning the chain on";
    }
    ASSERT_TRUE(sup.connect(app, profile).ok());
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    EXPECT_EQ(sup.status().lastError,
              "The tunnel is up but the chain did not start: add a subscription or a config "
              "before turning the chain on");
    EXPECT_TRUE(eventually([&] { return !sup.core_running(); }));
    EXPECT_FALSE(called("proxy.apply socks " + sup.status().socksAddress));
    {
        std::lock_guard lock(calls.state_mutex);
        EXPECT_FALSE(calls.target);
        calls.engine_refusal.reset();
        calls.proxy_refusal = "could not set the system proxy: no session bus";
    }
    (void)sup.stop_all();
    ASSERT_TRUE(sup.connect(app, profile).ok());
    ASSERT_TRUE(eventually([&] {
        return sup.status().statusMessage ==
               "The system proxy could not be set (could not set the system proxy: no session bus); point your "
               "applications at the HTTP or SOCKS5 proxy 127.0.0.1:7000 yourself";
    }));
    EXPECT_EQ(sup.status().state, "connected");
    // Without the engine the core's listener speaks SOCKS5 alone (an HTTP
    // request there is reset), and the message says so.
    (void)sup.stop_all();
    profile.chain.enabled = false;
    ASSERT_TRUE(sup.connect(app, profile).ok());
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    EXPECT_EQ(sup.status().statusMessage,
              "The system proxy could not be set (could not set the system proxy: no session bus); point your "
              "applications at the SOCKS5 proxy " +
                  sup.status().socksAddress + " yourself");
}

TEST_F(SupervisorTraffic, AConnectDuringAHoldSaysWhatHolds) {
    profile.killSwitch = true;
    profile.autoReconnect = false;
    // The core ends once it has carried, so the proxy was pointed at it.
    const auto go_on = app.root() / "end-the-core";
    session.set_script("[connect #1]\nlisten\nout socks5 listening on ${socks}\nwait-file " + go_on.string() +
                       "\nexit 1\n[connect]\nhang\n");
    ASSERT_TRUE(sup.connect(app, profile).ok());
    ASSERT_TRUE(eventually([&] { return sup.status().state == "connected"; }));
    std::ofstream(go_on) << "";
    ASSERT_TRUE(eventually([&] { return sup.status().blocking; }));
    EXPECT_EQ(sup.connect(app, profile).error(), core_supervisor::kHolding);
}

// Before, the core's readiness made Velcor -> Psiphon "connected" while
// Psiphon was still starting, with nothing in front of it.
TEST_F(SupervisorTraffic, AChainIsConnectingUntilItsLastHopCarries) {
    profile.carriers = CarrierChain{CarrierKind::velcor, CarrierKind::psiphon};
    profile.chain.enabled = false;
    psiphon->start_delay = std::chrono::milliseconds(300);
    auto started = std::async(std::launch::async, [&] { return sup.connect(app, profile); });
    ASSERT_TRUE(eventually([&] { return called("psiphon.start via " + sup.status().socksAddress + " region="); }));
    EXPECT_NE(sup.status().state, "connected");
    auto done = started.get();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->state, "connected");
    EXPECT_EQ(done->socksAddress, "127.0.0.1:7000");
}

// The program's exit ends the search that runs, and no later one is
// claimed; a search that says how to end it only after the exit is ended at
// once.
TEST_F(SupervisorTraffic, TheExitEndsTheRunningSearchAndClaimsNoMore) {
    ASSERT_EQ(sup.claim_search(), CoreSupervisor::SearchClaim::claimed);
    EXPECT_EQ(sup.claim_search(), CoreSupervisor::SearchClaim::search_running);
    int ended = 0;
    sup.set_search_cancel([&] { ++ended; });
    EXPECT_TRUE(sup.cancel_search());
    EXPECT_EQ(ended, 1);
    sup.release_search();
    EXPECT_EQ(sup.claim_search(), CoreSupervisor::SearchClaim::closing);
    sup.set_search_cancel([&] { ++ended; });
    EXPECT_EQ(ended, 2);
    EXPECT_FALSE(sup.cancel_search()) << "no search runs";
    EXPECT_EQ(ended, 2);
}

// A registration run that waits out its own deadline (60 s) unless told to end.
class PatientRegistration final : public core_supervisor::SecondaryIdentityService {
public:
    bool missing(const app::Paths&) override { return true; }
    void run(app::AppHandle&, CoreProfile, const Wait& wait, const platform::LogLine&) override {
        running = true;
        for (int i = 0; i < 6000 && !wait(std::chrono::milliseconds(10)); ++i) {}
        running = false;
        ++runs;
    }
    std::atomic<bool> running{false};
    std::atomic<int> runs{0};
};

// Before, the search went on after the stop and its answer connected, and
// the registration ran on to its deadline beside what came next.
TEST_F(SupervisorTraffic, AStopEndsTheSearchAndTheRegistration) {
    ASSERT_EQ(sup.claim_search(), CoreSupervisor::SearchClaim::claimed);
    std::atomic<bool> search_ended{false};
    sup.set_search_cancel([&] { search_ended = true; });
    ASSERT_TRUE(sup.stop_all().ok());
    EXPECT_TRUE(search_ended.load());
    sup.release_search();

    auto registration = std::make_shared<PatientRegistration>();
    sup.wire({.secondary = registration});
    profile.systemProxy = false;
    profile.lanShare.enabled = false;
    profile.chain.enabled = false;
    ASSERT_TRUE(sup.connect(app, profile).ok());
    ASSERT_TRUE(eventually([&] { return registration->running.load(); }));
    ASSERT_TRUE(sup.stop_all().ok());
    EXPECT_TRUE(eventually([&] { return registration->runs.load() == 1; }, std::chrono::seconds(5)));
    // A later connection of Velcor alone registers again.
    ASSERT_TRUE(sup.connect(app, profile).ok());
    EXPECT_TRUE(eventually([&] { return registration->running.load(); }));
}

} // namespace

namespace {

// Make before break: a change of the engine's settings while connected
// starts the new engine beside the one that carries, moves the share and the
// proxy to it, and only then ends the old one. Before, the old one ended
// first and everything pointed at its freed port until the new one listened.
TEST_F(SupervisorTraffic, AChainChangeMovesEverythingToTheNewEngineBeforeTheOldEnds) {
    ASSERT_TRUE(sup.connect(app, profile).ok());
    connected_core();
    calls.take();
    auto changed = profile.chain;
    changed.manual = "ss://y@h:1#B";
    ASSERT_TRUE(sup.record_chain_settings(changed));
    auto now = sup.repoint_traffic();
    ASSERT_TRUE(now.ok()) << now.error();
    ASSERT_TRUE(*now);
    EXPECT_EQ((*now)->engine, "127.0.0.1:7001");
    // The old one still carries what was sent its way a moment before, then ends.
    EXPECT_FALSE(called("chain.retire 127.0.0.1:7000"));
    ASSERT_TRUE(eventually([&] { return called("chain.retire 127.0.0.1:7000"); }));
    const auto made = calls.take();
    EXPECT_EQ(position(made, "chain.stop"), made.size()) << "the old engine was stopped, not retired";
    EXPECT_LT(position(made, "lan.set_upstream 127.0.0.1:7001"), position(made, "chain.retire 127.0.0.1:7000"));
    EXPECT_LT(position(made, "proxy.apply chain 127.0.0.1:7001"), position(made, "chain.retire 127.0.0.1:7000"));

    // A new engine that does not start leaves the old one carrying: nothing
    // holds and nothing moves.
    {
        std::lock_guard lock(calls.state_mutex);
        calls.engine_refusal = "the chain did not become ready: the chain is not answering";
    }
    changed.manual = "ss://z@h:1#C";
    ASSERT_TRUE(sup.record_chain_settings(changed));
    auto refused = sup.repoint_traffic();
    ASSERT_FALSE(refused.ok());
    const auto after = calls.take();
    for (const char* call : {"proxy.hold", "lan.hold", "chain.stop", "chain.retire 127.0.0.1:7001"})
        EXPECT_EQ(position(after, call), after.size()) << call;
    std::lock_guard lock(calls.state_mutex);
    EXPECT_EQ(calls.engine, "127.0.0.1:7001");
    EXPECT_FALSE(calls.proxy_held);
}

} // namespace

namespace {

// A hold decided for a connection that has ended (a watchdog or a monitor of
// it acting late) does not land on the next one: its proxy, share and
// engine carry on.
TEST_F(SupervisorTraffic, AHoldOfAnEndedConnectionDoesNotTouchTheNextOne) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    profile.killSwitch = true;
    ASSERT_TRUE(sup.connect(app, profile).ok());
    const auto ended = sup.generation();
    ASSERT_TRUE(sup.stop_all().ok());
    ASSERT_TRUE(sup.connect(app, profile).ok());
    ASSERT_EQ(sup.status().state, "connected");
    calls.take();
    inner_of(sup).hold_traffic(ended);
    const auto made = calls.take();
    for (const char* call : {"proxy.hold", "lan.hold", "chain.stop", "chain.hold"})
        EXPECT_EQ(position(made, call), made.size()) << call;
    std::lock_guard lock(calls.state_mutex);
    EXPECT_FALSE(calls.proxy_held);
    EXPECT_TRUE(calls.engine);
}

// The next core's own listener, copied the moment it says it listens, can
// be kept before the handover's thread has told of the hand itself: that
// late word must not drop the copy, or the port is the program's no more
// and the core after it finds it free (or blocked by the connections the
// killed core left behind).
TEST(KeptPortHandover, ACopyKeptBeforeTheHandIsToldOfStaysKept) {
    using Step = platform::PortHandover::Step;
    auto listening = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(listening.ok()) << listening.error();
    const auto address = *listening->local_address();
    const auto copy = [&] { return platform::UniqueFd(::dup(listening->fd())); };
    core_supervisor::KeptPort port;
    port.keep(copy()); // the running core's listener
    platform::PortHandover handover;
    port.offer_to(handover, {});
    ASSERT_EQ(handover.offered().size(), 1u);
    auto& offered = *handover.offered().front();
    offered.told(Step::handing, {});
    offered.listening.reset(); // in the next core now
    port.keep(copy());         // that core's listener, as it says it listens
    offered.told(Step::handed, {});
    *listening = platform::TcpListener::adopt(platform::UniqueFd()); // the core ends
    auto squatter = platform::TcpListener::bind(address);
    ASSERT_FALSE(squatter.ok()) << "the port was let go";
    EXPECT_EQ(squatter.error(), platform::kAddressInUse);
}

} // namespace
