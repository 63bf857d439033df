// Chained connections: hops started in order, the chain engine in front of
// the last one, the hop watchdog, and the move of Psiphon's exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "follow_up_fakes.hpp"
#include "mim_identity/mim_identity.hpp"
#include "support/fake_app.hpp"

namespace {

using core_supervisor::CarrierHop;
using core_supervisor::inner_of;
using testing_support::eventually;
using testing_support::FakeApp;

using fakes::FakeCarrier;

class SupervisorChained : public ::testing::Test {
protected:
    SupervisorChained() : app(0.05), session(app.root() / "double") {}
    void SetUp() override {
        profile.corePath = velcor_double::place(app.root() / "bin").string();
        wired = {.system_proxy = calls.system_proxy(),
                 .chain = calls.chain(),
                 .lan_share = calls.lan_share(),
                 .psiphon = psiphon,
                 .tor = tor};
        sup.wire(wired);
        sup.start_log_emitter(app);
    }
    void TearDown() override { (void)sup.stop_all(); }

    bool logged(const std::string& level, const std::string& message) {
        for (const auto& e : sup.log().entries())
            if (e.stream == "supervisor" && e.level == level && e.message == message) return true;
        return false;
    }
    void register_device() {
        std::filesystem::create_directories(app.paths().app_dir / "identity");
        std::ofstream(app.paths().app_dir / "identity" / "velcor-masque-secondary.toml") << "x";
    }

    FakeApp app;
    velcor_double::Session session;
    fakes::CallLog calls;
    std::shared_ptr<FakeCarrier> psiphon = std::make_shared<FakeCarrier>(calls, CarrierKind::psiphon, 5001);
    std::shared_ptr<FakeCarrier> tor = std::make_shared<FakeCarrier>(calls, CarrierKind::tor, 5002);
    CoreProfile profile;
    CoreSupervisor sup;
    core_supervisor::FollowUps wired; // what SetUp wires, for tests that add to it
};

TEST_F(SupervisorChained, PsiphonAloneIsFrontedByTheEngineAndItsStopIsReported) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    profile.systemProxy = true;
    psiphon->region = "NL";
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->state, "connected");
    EXPECT_EQ(started->transport, "psiphon");
    EXPECT_EQ(started->socksAddress, "127.0.0.1:7000");
    EXPECT_EQ(started->endpoint, "NL");
    auto sequence = calls.take();
    EXPECT_EQ(sequence.front(), "psiphon.start region=");
    EXPECT_NE(std::find(sequence.begin(), sequence.end(), "chain.start hops=127.0.0.1:5001 udp=0 port=1819"),
              sequence.end());
    EXPECT_EQ(sequence.back(), "proxy.apply chain 127.0.0.1:7000");
    EXPECT_TRUE(logged("info", "Psiphon is carrying traffic; listener on 127.0.0.1:5001"));
    EXPECT_EQ(*sup.chain_hops(),
              (std::vector<CarrierHop>{{"127.0.0.1:5001", false, CarrierKind::psiphon, std::nullopt}}));

    psiphon->running = false; // its process died
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    EXPECT_EQ(sup.status().lastError, "Psiphon stopped.");
    EXPECT_FALSE(sup.status().blocking);
    // Logged once the engine in front has ended, after the status moved.
    EXPECT_TRUE(eventually([&] { return logged("error", "Psiphon stopped unexpectedly"); }));
    ASSERT_TRUE(eventually([&] {
        auto c = calls.peek();
        return std::find(c.begin(), c.end(), "proxy.restore") != c.end();
    }));
    EXPECT_FALSE(inner_of(sup).connection);
}

// Before, a hop's end was found by the watchdog's next look, 2 s later,
// while the engine went on dialling the freed port and the status read
// "connected". Its end is heard the moment its process ends, however long
// the watchdog's period.
TEST_F(SupervisorChained, ACarriersEndIsHeardAtOnceNotAtTheWatchdogsNextLook) {
    app.mutable_timings().hop_watchdog_period = std::chrono::hours(1);
    profile.carriers = CarrierChain{CarrierKind::velcor, CarrierKind::psiphon};
    profile.systemProxy = true;
    profile.killSwitch = true;
    register_device();
    {
        platform::ProcessSpec sleeper;
        sleeper.program = "/bin/sleep";
        sleeper.args = {"600"};
        sleeper.pipe_output = false;
        auto spawned = platform::spawn(sleeper);
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        std::lock_guard lock(psiphon->process_mutex);
        psiphon->process = std::move(*spawned);
    }
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_EQ(sup.status().state, "connected");
    calls.take();
    {
        std::lock_guard lock(psiphon->process_mutex);
        ASSERT_EQ(::kill(psiphon->process->pid(), SIGKILL), 0);
    }
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    EXPECT_TRUE(sup.status().blocking);
    const auto made = calls.take();
    // Held first, the share included: it keeps its port and turns its
    // clients away rather than being stopped.
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.front(), "proxy.hold");
    EXPECT_NE(std::find(made.begin(), made.end(), "lan.hold"), made.end());
    EXPECT_EQ(std::find(made.begin(), made.end(), "lan.stop"), made.end());
}

// The desktop's proxy points at the engine in front of the hops: it goes
// back before the engine, the LAN share and the hops stop, never after.
TEST_F(SupervisorChained, AStopPutsTheProxyBackBeforeItStopsWhatTheProxyLeadsTo) {
    profile.carriers = CarrierChain{CarrierKind::tor, CarrierKind::psiphon};
    profile.systemProxy = true;
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_EQ(calls.take().back(), "proxy.apply chain 127.0.0.1:7000");

    ASSERT_TRUE(sup.disconnect().ok());
    EXPECT_EQ(calls.take(),
              (std::vector<std::string>{"proxy.restore", "chain.stop", "lan.stop", "psiphon.stop", "tor.stop"}));
    EXPECT_EQ(sup.status().state, "idle");
}

// The proxy stays the program's, but not on the engine's port, which stops
// with the hop: before, it was left naming that port, owned by nobody.
TEST_F(SupervisorChained, WithTheKillSwitchAStoppedHopHoldsTheProxyOnThePrograms) {
    profile.carriers = CarrierChain{CarrierKind::tor, CarrierKind::psiphon};
    profile.systemProxy = true;
    profile.killSwitch = true;
    ASSERT_TRUE(sup.connect(app, profile).ok());
    auto sequence = calls.take();
    EXPECT_EQ(sequence[0], "tor.start");
    EXPECT_EQ(sequence[1], "psiphon.start via 127.0.0.1:5002 region=");
    tor->running = false;
    ASSERT_TRUE(eventually([&] { return sup.status().state == "error"; }));
    const CoreStatus s = sup.status();
    EXPECT_TRUE(s.blocking);
    EXPECT_EQ(s.lastError,
              "Tor, carrying Tor \u2192 Psiphon, stopped. Traffic is being held rather than sent in the "
              "clear -- disconnect to put your system proxy back.");
    ASSERT_TRUE(eventually([&] {
        auto c = calls.peek();
        return std::find(c.begin(), c.end(), "tor.stop") != c.end();
    }));
    auto after = calls.take();
    EXPECT_EQ(std::find(after.begin(), after.end(), "proxy.restore"), after.end());
    const auto held = std::find(after.begin(), after.end(), "proxy.hold");
    EXPECT_LT(held, std::find(after.begin(), after.end(), "chain.stop"));
    EXPECT_LT(held, std::find(after.begin(), after.end(), "tor.stop"));
    std::lock_guard lock(calls.state_mutex);
    EXPECT_TRUE(calls.target);
    EXPECT_TRUE(calls.proxy_held);
    EXPECT_FALSE(calls.engine);
}

TEST_F(SupervisorChained, ACoreHopThatDiesWhileStartingEndsTheWaitAtOnce) {
    session.set_script("[connect]\nerr ERROR velcor: tunnel failed\nexit 1\n");
    register_device();
    profile.carriers = CarrierChain{CarrierKind::psiphon, CarrierKind::velcor};
    profile.scanMode = "thorough"; // a deadline of 350 s
    const auto began = std::chrono::steady_clock::now();
    auto started = sup.connect(app, profile);
    ASSERT_FALSE(started.ok());
    // It used to wait for the whole deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_NE(started.error().find("tunnel failed"), std::string::npos) << started.error(); // the core's own reason
    EXPECT_EQ(sup.status().state, "error");
    EXPECT_EQ(sup.status().lastError, started.error());
    EXPECT_FALSE(psiphon->running); // the failed connection's carriers are ended
    EXPECT_FALSE(sup.core_running());
}

TEST_F(SupervisorChained, ACoreHopThatNeverConnectsEndsAtItsDeadline) {
    session.set_script("[connect]\nhang\n");
    register_device();
    profile.carriers = CarrierChain{CarrierKind::psiphon, CarrierKind::velcor};
    profile.scanMode = "turbo";
    profile.startupSecs = 30;
    auto started = sup.connect(app, profile);
    EXPECT_EQ(started.error(), "Velcor did not connect in 95s");
    EXPECT_EQ(sup.status().lastError, "Velcor did not connect in 95s");
    EXPECT_FALSE(sup.core_running());
    EXPECT_FALSE(psiphon->running);
}

TEST_F(SupervisorChained, ACoreBehindACarrierDialsThroughItPinnedToMasqueH2) {
    profile.carriers = CarrierChain{CarrierKind::tor, CarrierKind::velcor};
    profile.protocol = "wg";
    // Both refusals are of the kind the page skips a pair for.
    auto unregistered = sup.connect(app, profile);
    EXPECT_EQ(unregistered.error(),
              "Velcor has not registered a device yet, and it cannot register from inside another carrier. Connect "
              "with Velcor on its own once, then chain it.");
    EXPECT_EQ(unregistered.error_kind(), platform::ErrorKind::unsupported_pair);
    register_device();
    profile.upstreamProxy = "socks5://127.0.0.1:9";
    auto proxied = sup.connect(app, profile);
    EXPECT_EQ(proxied.error().rfind("this profile already dials through a proxy of your own", 0), 0u);
    EXPECT_EQ(proxied.error_kind(), platform::ErrorKind::unsupported_pair);
    profile.upstreamProxy = "  ";
    auto started = sup.connect(app, profile);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->socksAddress, "127.0.0.1:7000");
    EXPECT_TRUE(logged("info",
                       "Velcor runs as wireguard on its own; behind another carrier it is pinned to MASQUE H2, "
                       "because QUIC and WireGuard would dial straight past the hop in front of it"));
    const auto runs = session.records();
    ASSERT_FALSE(runs.empty());
    const auto& run = runs.back();
    EXPECT_EQ(run["env"].value("VELCOR_UPSTREAM", ""), "socks5://127.0.0.1:5002") << run.dump();
    EXPECT_NE(run["args"].dump().find("--masque"), std::string::npos) << run.dump();
    EXPECT_TRUE(logged("info", "Tor \u2192 Velcor is carrying traffic; listener on " + (*sup.chain_hops())[1].socks));
}

TEST_F(SupervisorChained, TheExitChangeRestartsTheChainWithoutReportingItAndKeepsAHeldProxy) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    profile.systemProxy = true;
    profile.killSwitch = true;
    ASSERT_TRUE(sup.connect(app, profile).ok());
    EXPECT_EQ(sup.change_exit_region(app, "de").error(),
              "de is not a two-letter country code; leave it empty for the best available exit");
    calls.take();
    // The restart's Psiphon start takes several watchdog periods, during
    // which its process is down.
    psiphon->start_delay = app.timings().hop_watchdog_period * 4;
    auto moved = sup.change_exit_region(app, " DE ");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->state, "connected");
    auto sequence = calls.take();
    EXPECT_NE(std::find(sequence.begin(), sequence.end(), "psiphon.start region=DE"), sequence.end());
    // It used to put the user's proxy back while the carriers restarted.
    EXPECT_EQ(std::find(sequence.begin(), sequence.end(), "proxy.restore"), sequence.end());
    EXPECT_TRUE(logged("info", "moving the exit to DE"));
    // It used to report the carrier it stopped itself as failed.
    std::this_thread::sleep_for(app.timings().hop_watchdog_period * 3);
    EXPECT_EQ(sup.status().state, "connected");
    EXPECT_FALSE(logged("error", "Psiphon stopped unexpectedly"));
    EXPECT_EQ(inner_of(sup).connection->profile.psiphon.egressRegion, "DE");
}

TEST_F(SupervisorChained, TheExitChangeSaysWhereTheExitMovesUntilItConnects) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    ASSERT_TRUE(sup.connect(app, profile).ok());
    calls.take();
    psiphon->start_delay = app.timings().hop_watchdog_period * 4;
    auto moving = std::async(std::launch::async, [&] { return sup.change_exit_region(app, "DE"); });
    ASSERT_TRUE(eventually([&] {
        auto c = calls.peek();
        return std::find(c.begin(), c.end(), "psiphon.start region=DE") != c.end();
    }));
    // Psiphon is starting again: the status says why, and so does what the
    // page is sent, not only a first status the next one replaced at once.
    const CoreStatus during = sup.status();
    EXPECT_EQ(during.state, "connecting");
    EXPECT_EQ(during.statusMessage, "Moving the exit to DE");
    EXPECT_TRUE(app.wait_for_event([](const auto& e) {
        return e.name == "core-status" && e.payload["state"] == "connecting" &&
               e.payload["statusMessage"] == "Moving the exit to DE";
    }));
    ASSERT_TRUE(moving.get().ok());
    EXPECT_EQ(sup.status().state, "connected");
    EXPECT_EQ(sup.status().statusMessage, std::nullopt);
}

TEST_F(SupervisorChained, AFailedRestartEndsTheConnectionInErrorAndStillHoldsTheProxy) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    profile.systemProxy = true;
    profile.killSwitch = true;
    ASSERT_TRUE(sup.connect(app, profile).ok());
    calls.take();
    psiphon->fail_with = "Psiphon did not connect in 315s";
    EXPECT_EQ(sup.change_exit_region(app, "NL").error(), *psiphon->fail_with);
    const CoreStatus s = sup.status();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.lastError, *psiphon->fail_with);
    EXPECT_TRUE(s.blocking);
    EXPECT_FALSE(inner_of(sup).connection);
    auto sequence = calls.take();
    EXPECT_EQ(std::find(sequence.begin(), sequence.end(), "proxy.restore"), sequence.end());
    // The watchdog of the replaced chain does not overwrite the restart's text.
    std::this_thread::sleep_for(app.timings().hop_watchdog_period * 3);
    EXPECT_EQ(sup.status().lastError, *psiphon->fail_with);
    EXPECT_FALSE(logged("error", "Psiphon stopped unexpectedly"));
}

TEST_F(SupervisorChained, AnExitChangeWhileTheChainStillStartsWaitsForThatStart) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    psiphon->start_delay = app.timings().hop_watchdog_period * 4;
    auto connecting = std::async(std::launch::async, [&] { return sup.connect(app, profile); });
    ASSERT_TRUE(eventually([&] {
        auto c = calls.peek();
        return std::find(c.begin(), c.end(), "psiphon.start region=") != c.end();
    }));
    // It used to stop the starting carrier, so both ended in "error".
    auto moved = sup.change_exit_region(app, "DE");
    ASSERT_TRUE(connecting.get().ok());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->state, "connected");
    EXPECT_EQ(sup.status().state, "connected");
    auto c = calls.take();
    EXPECT_NE(std::find(c.begin(), c.end(), "psiphon.start region=DE"), c.end());
}

TEST_F(SupervisorChained, AStopWhileTheEngineStartsLeavesNothingOfTheStartBehind) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, std::nullopt};
    profile.systemProxy = true;
    {
        std::lock_guard lock(calls.state_mutex);
        calls.on_chain_started = [this] { ASSERT_TRUE(sup.stop_all().ok()); };
    }
    EXPECT_EQ(sup.connect(app, profile).error(), "the connection was stopped while it was starting");
    // It used to point the system proxy at the stopped engine after the stop.
    std::lock_guard lock(calls.state_mutex);
    calls.on_chain_started = nullptr;
    EXPECT_FALSE(calls.target);
    EXPECT_FALSE(calls.engine);
    EXPECT_EQ(sup.status().state, "idle");
    EXPECT_FALSE(sup.chain_hops());
}

TEST_F(SupervisorChained, TheExitChangeNeedsAPsiphonConnection) {
    const CoreStatus before = sup.status();
    EXPECT_EQ(*sup.change_exit_region(app, "DE"), before);
    profile.carriers = CarrierChain{CarrierKind::tor, std::nullopt};
    ASSERT_TRUE(sup.connect(app, profile).ok());
    EXPECT_EQ(sup.change_exit_region(app, "").error(),
              "the exit country is a Psiphon setting, and this connection is using Tor");
}

TEST_F(SupervisorChained, AFailedCarrierStartEndsTheConnectionWithItsText) {
    profile.carriers = CarrierChain{CarrierKind::psiphon, CarrierKind::tor};
    tor->fail_with =
        "Tor did not build a circuit in 180s; it reached 45%. If this network blocks Tor, turn bridges on.";
    auto started = sup.connect(app, profile);
    EXPECT_EQ(started.error(), *tor->fail_with);
    EXPECT_EQ(sup.status().state, "error");
    EXPECT_EQ(sup.status().lastError, *tor->fail_with);
    // Before, the reason reached the status alone, never core.log or a report.
    EXPECT_TRUE(logged("error", *tor->fail_with));
    EXPECT_FALSE(psiphon->running);
    EXPECT_FALSE(inner_of(sup).connection);
}

// The second device's registration is a core run of its own. It cannot go
// through a carrier, and beside one it would dial out from the user's own
// address: no chain starts it, and a later connection of Velcor alone still may.
TEST_F(SupervisorChained, NoChainStartsTheSecondDevicesRegistrationBesideItsCarriers) {
    wired.secondary = std::make_shared<mim_identity::SecondaryIdentity>();
    sup.wire(wired);
    std::filesystem::create_directories(app.paths().app_dir / "identity");
    std::ofstream(app.paths().app_dir / "identity" / "velcor.toml") << "x";
    using K = CarrierKind;
    const CarrierChain chains[] = {{K::psiphon, std::nullopt},
                                   {K::tor, std::nullopt},
                                   {K::psiphon, K::velcor},
                                   {K::tor, K::velcor},
                                   {K::velcor, K::tor}};
    for (const auto& chain : chains) {
        profile.carriers = chain;
        auto started = sup.connect(app, profile);
        ASSERT_TRUE(started.ok()) << chain.label() << ": " << started.error();
        ASSERT_TRUE(sup.stop_all());
        ASSERT_TRUE(eventually([&] { return inner_of(sup).threads.wait_all(std::chrono::milliseconds(0)); }));
        const std::string why =
            "the second device MASQUE-in-MASQUE needs is not registered during this connection: "
            "its registration cannot go through " +
            chain.label() +
            ", and around it it would leave from this computer's own address. It is registered "
            "on a later connection with Velcor alone.";
        const auto logs = sup.log().entries();
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [&](const LogEntry& e) { return e.message == why; }), 1)
            << chain.label();
    }
    // Core runs: the hops behind a carrier dial through it; only the first hop
    // of Velcor -> Tor dials out itself, as the user chose.
    int direct = 0;
    for (const auto& run : session.records()) {
        if (run["mode"] != "connect") continue;
        EXPECT_EQ(run["args"].dump().find("--mim"), std::string::npos) << run.dump();
        if (!run["env"].contains("VELCOR_UPSTREAM")) ++direct;
    }
    EXPECT_EQ(direct, 1);
    EXPECT_FALSE(std::filesystem::exists(app.paths().app_dir / "identity" / "velcor-masque-secondary.toml"));
    EXPECT_FALSE(inner_of(sup).second_device.begun());
}

} // namespace

// Before, a chain naming one carrier twice (a hand-edited profile) started
// both hops, reported "connected" and carried nothing.
TEST_F(SupervisorChained, AChainThatNamesOneCarrierTwiceIsRefusedBeforeAnythingStarts) {
    const std::pair<CarrierKind, const char*> cases[] = {
        {CarrierKind::psiphon, "Psiphon"}, {CarrierKind::velcor, "Velcor"}, {CarrierKind::tor, "Tor"}};
    for (const auto& [kind, name] : cases) {
        SCOPED_TRACE(name);
        profile.carriers = CarrierChain{kind, kind};
        auto started = sup.connect(app, profile);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), std::string("the chain names ") + name + " twice, and " + name +
                                       " cannot dial out through itself: choose another carrier for the second hop, "
                                       "or none");
        EXPECT_EQ(calls.take(), std::vector<std::string>{});
        EXPECT_TRUE(session.records().empty());
        EXPECT_FALSE(inner_of(sup).connection);
        EXPECT_EQ(sup.status().state, "idle");
    }
}
