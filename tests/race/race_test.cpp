// Races against the Velcor double and fake carriers, with short waits: who
// wins when, what each lane reports, what the log says, what the route
// memory keeps, and that nothing a race started is left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>

#include "core_command/fake_network_adapters.hpp"
#include "core_supervisor/core_command.hpp"
#include "core_supervisor/routes_file.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "race/race.hpp"
#include "race/race_internal.hpp"
#include "race_fakes.hpp"
#include "support/fake_app.hpp"

namespace {

using race_testing::FakeWayOut;
using testing_support::FakeApp;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'800'000'000;

using race_testing::kCarries;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
using race_testing::process_gone;

class Race : public ::testing::Test {
protected:
    Race() : session(app.root() / "double") {
        ::setenv("VELCOR_DOUBLE_OUTSIDE", outside.address().to_string().c_str(), 1);
        profile.corePath = velcor_double::place(app.root() / "bin").string();
        // Long enough that a lane never runs out of time in these tests.
        app.mutable_timings().race_engine_second = 1s;
        // A loaded machine may read a gateway line late; the winner waits for it.
        app.mutable_timings().race_gateway_line_wait = app::Timings{}.race_gateway_line_wait;
    }
    ~Race() override { ::unsetenv("VELCOR_DOUBLE_OUTSIDE"); }

    race::RaceServices services() {
        race::RaceServices s;
        s.psiphon = psiphon;
        s.tor = tor;
        s.probe = race_testing::probe_through;
        s.adapters = &adapters;
        s.now = [this] { return now; };
        return s;
    }
    race::RaceResult run() {
        auto result = race::race_carriers(app, supervisor, profile, services());
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? *result : race::RaceResult{};
    }
    // The race's log lines, level first; elapsed seconds read "Ns", since a
    // loaded machine may take one more second.
    std::vector<std::string> race_lines() {
        static const std::regex seconds("after [0-9]+s");
        std::vector<std::string> lines;
        for (const auto& e : supervisor.log().entries())
            if (e.message.rfind("searching: ", 0) == 0)
                lines.push_back(std::regex_replace(e.level + " " + e.message, seconds, "after Ns"));
        return lines;
    }
    bool logged(const std::string& line) {
        auto lines = race_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Every trial core the double recorded has ended and been reaped.
    void expect_no_trial_left_of_the_engine() {
        for (auto& r : session.records()) {
            if (r["mode"] != "connect") continue;
            EXPECT_TRUE(process_gone(r["pid"].get<std::int64_t>())) << r["args"].dump();
        }
    }
    void expect_no_trial_left() {
        expect_no_trial_left_of_the_engine();
        if (psiphon) {
            EXPECT_EQ(psiphon->state(), "idle");
        }
        if (tor) {
            EXPECT_EQ(tor->state(), "idle");
        }
    }
    static race::RaceResult without_seconds(race::RaceResult r) {
        if (r.winner) r.winner->seconds = 0;
        for (auto& lane : r.lanes) lane.seconds = 0;
        return r;
    }
    // What each trial core was given after `option` ("" where it was not).
    std::vector<std::string> trial_values(const std::string& option) {
        std::vector<std::string> values;
        for (auto& r : session.records()) {
            if (r["mode"] != "connect") continue;
            auto args = r["args"].get<std::vector<std::string>>();
            auto at = std::find(args.begin(), args.end(), option);
            values.push_back(at != args.end() && at + 1 != args.end() ? *(at + 1) : "");
        }
        return values;
    }
    RouteMemory memory() { return RouteMemory::load(app.paths().app_dir / "route-memory.json").memory; }
    std::string key() { return *core_supervisor::network_key(adapters); }

    FakeApp app;
    CoreSupervisor supervisor;
    velcor_double::Session session;
    doubles::LoopbackServer outside = race_testing::answering_outside();
    std::shared_ptr<FakeWayOut> psiphon = std::make_shared<FakeWayOut>("Psiphon", outside.address());
    std::shared_ptr<FakeWayOut> tor = std::make_shared<FakeWayOut>("Tor", outside.address());
    testing_support::FakeNetworkAdapters adapters{{platform::NetworkAdapter{
        "eth0", true, 10, {testing_support::v4("192.0.2.1")}, {testing_support::v4("192.0.2.53")}, "home.example"}}};
    CoreProfile profile;
    std::uint64_t now = kNow;
};

TEST_F(Race, TheLeadingEngineLaneWinsAndTheOthersNeverStart) {
    app.mutable_timings().race_lane_stagger = 60s; // the others are still waiting at the decision
    psiphon->script(60s);
    tor->script(60s);
    const auto go = app.root() / "h2-may-carry";
    session.set_script("[connect masque h2]\nwait-file " + go.string() + "\n" + kCarries + "[connect]\nhang\n");
    auto racing = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(testing_support::eventually([&] { return psiphon->starts() == 1 && tor->starts() == 1; }));
    std::ofstream(go).close();

    auto result = without_seconds(racing.get());
    ASSERT_TRUE(result.winner);
    const race::WinningRoute expected{CarrierKind::velcor, "h2", "masque", true, std::nullopt, "custom-first",
                                      "162.159.198.1:443", 0};
    EXPECT_EQ(*result.winner, expected);
    ASSERT_EQ(result.lanes.size(), 1u);
    EXPECT_EQ(result.lanes[0], (race::LaneReport{CarrierKind::velcor, "h2", true, "162.159.198.1:443", 0}));
    EXPECT_EQ(
        race::write_race_result(result).dump(),
        R"({"winner":{"carrier":"velcor","masqueTransport":"h2","protocol":"masque","fragmentClientHello":true,)"
        R"("ech":null,"endpointMode":"custom-first","peer":"162.159.198.1:443","seconds":0},)"
        R"("lanes":[{"carrier":"velcor","transport":"h2","outcome":"carried","detail":"162.159.198.1:443","seconds":0}]})");

    // The waiting lanes report after the answer's own lines; Psiphon and Tor were under way.
    ASSERT_TRUE(testing_support::eventually([&] { return race_lines().size() >= 8; }));
    auto lines = race_lines();
    const std::vector<std::string> head = {
        "info searching: velcor h2, velcor h3, velcor mim, velcor h2+ech auto, psiphon, tor "
        "(preferred engine route leads recovery by 3s)",
        "info searching: velcor h2 carried traffic after Ns",
        "info searching: settled on velcor after Ns",
    };
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), head);
    for (const char* late : {"velcor h3", "velcor mim", "velcor h2+ech auto"})
        EXPECT_TRUE(logged(std::string("info searching: ") + late +
                           " did not carry after Ns -- another way out answered first"))
            << late;
    for (const char* carrier : {"psiphon", "tor"})
        EXPECT_TRUE(logged(std::string("info searching: ") + carrier + " did not carry after Ns -- " +
                           (carrier[0] == 'p' ? "Psiphon" : "Tor") + " was stopped while it was starting"))
            << carrier;

    EXPECT_EQ(memory().networks[key()],
              (Entry{Route{"velcor", "masque", "h2", true, std::nullopt}, kNow, std::nullopt, std::nullopt, kNow}));
    EXPECT_EQ(supervisor.status().state, "idle");
    expect_no_trial_left();
}

// Before, a stopped race listed only the lanes that had reported by the
// stop, each as "another way out answered first".
TEST_F(Race, AStoppedRaceSaysHowEveryLaneEnded) {
    app.mutable_timings().race_lane_stagger = 60s; // the other engine lanes never get their turn
    psiphon->script(60s);
    tor->script(0ms, "Tor could not reach a directory");
    session.set_script("[connect]\nhang\n"); // the leading lane's trial core never listens
    auto racing = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(testing_support::eventually([&] {
        return psiphon->starts() == 1 &&
               logged(
                   "warn searching: tor did not carry after Ns -- Tor could not reach a "
                   "directory") &&
               !session.records().empty();
    }));
    ASSERT_TRUE(supervisor.stop_all().ok());

    const auto result = without_seconds(racing.get());
    EXPECT_FALSE(result.winner);
    std::multiset<std::string> ends; // each lane's carrier, variant and end
    for (const auto& lane : result.lanes) {
        EXPECT_FALSE(lane.carried);
        ends.insert(std::string(carrier_kind_name(lane.carrier)) + " " + lane.transport.value_or("-") + ": " +
                    lane.detail.value_or(""));
    }
    const std::string not_started = ": not started: the search was stopped before its turn";
    const std::multiset<std::string> expected{
        "velcor h2: stopped by the user", "velcor h3" + not_started,
        "velcor mim" + not_started,
        "velcor h2" + not_started, // the ECH lane
        "psiphon -: stopped by the user", "tor -: Tor could not reach a directory"};
    EXPECT_EQ(ends, expected);
    EXPECT_TRUE(logged("info searching: stopped before it settled on a way out"));
    expect_no_trial_left();
}

TEST_F(Race, TorWinsAfterTheGraceAndTheEngineFailureIsRemembered) {
    app.mutable_timings().race_engine_grace = 1500ms;
    tor->script(60s);
    psiphon->script(60s);
    const auto asked = app.root() / "h3-asked-for-ech";
    session.set_script(
        "[connect masque h3]\nerr 2026-01-01T00:00:00Z ERROR velcor: handshake failed: TLS ALERT 121\n"
        "touch " +
        asked.string() + "\nhang\n[connect]\nhang\n");
    auto racing = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(asked); }));
    tor->carry_now();
    auto result = without_seconds(racing.get());
    ASSERT_TRUE(result.winner);
    EXPECT_EQ(*result.winner, (race::WinningRoute{CarrierKind::tor, std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt, std::nullopt, 0}));
    ASSERT_EQ(result.lanes.size(), 1u);
    EXPECT_EQ(result.lanes[0], (race::LaneReport{CarrierKind::tor, std::nullopt, true, std::nullopt, 0}));
    EXPECT_TRUE(logged("info searching: tor answered first; giving the engine 3s to answer too"));
    EXPECT_TRUE(logged("info searching: settled on tor after Ns"));
    EXPECT_TRUE(testing_support::eventually(
        [&] { return logged("info searching: velcor h3 did not carry after Ns -- another way out answered first"); }));

    // The h3 core asked for ECH; the engine lanes had not all failed.
    auto remembered = memory();
    const Entry& e = remembered.networks[key()];
    EXPECT_EQ(e.route, (Route{"tor", std::nullopt, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(e.remedy, Remedy::ech);
    EXPECT_EQ(e.engineFailedAt, std::nullopt);
    expect_no_trial_left();
}

TEST_F(Race, AnEngineLaneThatCarriesDuringTheGraceWins) {
    app.mutable_timings().race_engine_grace = 60s;
    tor->script(0ms);
    psiphon->script(0ms, "Psiphon could not start: no server list");
    const auto go = app.root() / "h3-may-carry";
    session.set_script("[connect masque h2]\nhang\n[connect masque h3]\nwait-file " + go.string() + "\n" + kCarries +
                       "[connect]\nexit 1\n");
    auto racing = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(testing_support::eventually([&] {
        return logged("warn searching: velcor mim did not carry after Ns -- trial engine exited with exit code: 1") &&
               logged("info searching: tor answered first; giving the engine 3s to answer too");
    }));
    std::ofstream(go).close();
    auto result = racing.get();
    ASSERT_TRUE(result.winner);
    EXPECT_EQ(result.winner->carrier, CarrierKind::velcor);
    EXPECT_EQ(result.winner->masqueTransport, "h3");
    std::map<std::string, race::LaneReport> by_label;
    for (const auto& r : result.lanes)
        by_label[std::string(carrier_kind_name(r.carrier)) + " " + r.transport.value_or("")] = r;
    EXPECT_TRUE(by_label["tor "].carried);
    EXPECT_TRUE(by_label["velcor h3"].carried);
    EXPECT_EQ(by_label["psiphon "].detail, "Psiphon could not start: no server list");
    EXPECT_TRUE(logged("info searching: settled on velcor after Ns"));
    EXPECT_EQ(memory().networks[key()].route, (Route{"velcor", "masque", "h3", false, std::nullopt}));
    expect_no_trial_left();
}

TEST_F(Race, NothingCarries) {
    tor->script(0ms, "Tor could not start");
    psiphon->script(0ms, "Psiphon could not start");
    session.set_script("[connect]\nexit 3\n");
    profile.bypassIranSites = true; // every trial core is handed the generated routes file
    app.mutable_timings().race_lane_stagger = 0ms;
    auto result = run();
    EXPECT_FALSE(result.winner);
    ASSERT_EQ(result.lanes.size(), 6u);
    for (const auto& r : result.lanes) EXPECT_FALSE(r.carried);
    auto lines = race_lines();
    EXPECT_EQ(lines.back(), "error searching: no way out carried traffic; the lines above say how each one failed");
    EXPECT_FALSE(logged("warn searching: a way out never reported what it did"));
    EXPECT_TRUE(logged("warn searching: velcor mim did not carry after Ns -- trial engine exited with exit code: 3"));
    // No route won and nothing pointed at a remedy: the memory is written back as it was.
    EXPECT_TRUE(memory().networks.empty());
    EXPECT_TRUE(std::filesystem::exists(app.paths().app_dir / "route-memory.json"));
    expect_no_trial_left();

    // The four trials wrote the one routes file at once; it is whole.
    const auto generated = app.paths().app_dir / "routing" / "generated-routes.txt";
    const auto routes = trial_values("--routes");
    EXPECT_EQ(routes, std::vector<std::string>(4, generated.string()));
    const auto fresh = app.root() / "fresh-routes.txt";
    ASSERT_TRUE(core_supervisor::write_routes_file(fresh, std::nullopt).ok());
    EXPECT_EQ(slurp(generated), slurp(fresh));
}

// A carrier whose start throws what `raise` throws.
class ThrowingWayOut final : public race::WayOut {
public:
    explicit ThrowingWayOut(std::function<void()> raise) : raise_(std::move(raise)) {}
    platform::Result<std::string> start(const CoreProfile&) override {
        raise_();
        return platform::fail("the start did not throw");
    }
    void stop() override {}

private:
    std::function<void()> raise_;
};

// A lane that throws says why in the log; it reports nothing, and the race
// still ends on the other lanes' reports.
TEST_F(Race, ALaneThatThrowsIsLoggedAndCountsAsFailed) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::string logged;
    };
    const Case cases[] = {
        {"a std::exception", [] { throw std::runtime_error("the data folder went away"); },
         "error searching: tor broke off on an unexpected error: the data folder went away"},
        {"anything else", [] { throw 7; },
         "error searching: tor broke off on an unexpected error: an exception of an unknown type"},
    };
    session.set_script("[connect]\nexit 3\n");
    app.mutable_timings().race_lane_stagger = 0ms;
    psiphon->script(0ms, "Psiphon could not start");
    std::ptrdiff_t missing = 0;
    for (const auto& c : cases) {
        auto s = services();
        s.tor = std::make_shared<ThrowingWayOut>(c.raise);
        auto result = race::race_carriers(app, supervisor, profile, s);
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
        EXPECT_FALSE(result->winner) << c.what;
        EXPECT_EQ(result->lanes.size(), 5u) << c.what;
        for (const auto& r : result->lanes) {
            EXPECT_NE(r.carrier, CarrierKind::tor) << c.what;
            EXPECT_FALSE(r.carried) << c.what;
        }
        EXPECT_TRUE(logged(c.logged)) << c.what;
        // The collector waits for the missing report after the answer.
        ++missing;
        EXPECT_TRUE(testing_support::eventually([&] {
            const auto lines = race_lines();
            return std::count(lines.begin(), lines.end(), "warn searching: a way out never reported what it did") ==
                   missing;
        })) << c.what;
    }
    expect_no_trial_left();
}

// A route memory that cannot be used is said once and set aside whole, and
// the race's own goes in its place; one that cannot be set aside either is
// left as it was.
TEST_F(Race, AMemoryThatCannotBeUsedIsSaidOnceAndNeverWrittenOver) {
    tor->script(0ms, "Tor could not start");
    psiphon->script(0ms, "Psiphon could not start");
    session.set_script("[connect]\nexit 3\n");
    app.mutable_timings().race_lane_stagger = 0ms;
    const auto path = app.paths().app_dir / "route-memory.json";
    const auto aside = app.paths().app_dir / "route-memory.damaged.json";
    auto memory_lines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : race_lines())
            if (line.find("the route memory") != std::string::npos) lines.push_back(line);
        return lines;
    };
    const std::string damaged = R"({"networks": {"home": {"route": nul)";
    std::ofstream(path, std::ios::binary) << damaged;
    (void)run();
    EXPECT_EQ(memory_lines(), std::vector<std::string>{"warn searching: the route memory " + path.string() +
                                                       " cannot be used (it is not JSON from line 1, column 36 on), "
                                                       "so it starts empty; it is kept as " +
                                                       aside.string()});
    EXPECT_EQ(slurp(aside), damaged);
    EXPECT_EQ(slurp(path), RouteMemory{}.to_text());

    // Every name a copy could take is taken now.
    for (int n = 2; n < 1000; ++n)
        std::ofstream(app.paths().app_dir / ("route-memory.damaged-" + std::to_string(n) + ".json")).close();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    (void)run();
    auto lines = memory_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("so it is left as it is and nothing is remembered there")) << lines[1];
    EXPECT_EQ(slurp(path), damaged);
    EXPECT_EQ(slurp(aside), damaged);
    expect_no_trial_left();
}

// Lanes that ask for a port at once may be offered the same one; no two
// trial cores of a race are given one port.
TEST_F(Race, EachTrialCoreHasAPortOfItsOwn) {
    tor->script(0ms, "Tor could not start");
    psiphon->script(0ms, "Psiphon could not start");
    session.set_script("[connect]\nexit 3\n");
    app.mutable_timings().race_lane_stagger = 0ms;
    const std::uint16_t offered_twice = 41001;
    std::atomic<int> asked{0};
    auto s = services();
    s.free_port = [&]() -> platform::Result<std::uint16_t> {
        const int n = asked++;
        return n < 3 ? offered_twice : static_cast<std::uint16_t>(41001 + n);
    };
    auto result = race::race_carriers(app, supervisor, profile, s);
    ASSERT_TRUE(result.ok()) << result.error();
    const auto given = trial_values("--bind");
    const std::set<std::string> binds(given.begin(), given.end());
    EXPECT_EQ(given.size(), 4u);
    EXPECT_EQ(binds.size(), 4u);
    EXPECT_TRUE(binds.count("127.0.0.1:41001"));
}

TEST_F(Race, ASecondRaceOnTheSameNetworkLeadsWithTheRememberedLane) {
    tor->script(60s);
    psiphon->script(60s);
    session.set_script("[connect masque h3]\n" + std::string(kCarries) + "[connect]\nexit 1\n");
    auto first = run();
    ASSERT_TRUE(first.winner);
    ASSERT_EQ(first.winner->masqueTransport, "h3");
    EXPECT_FALSE(logged("info searching: this network got out on the engine last time; its lane runs the same way"));

    // Next time h3 leads and nothing else starts before it has carried.
    app.mutable_timings().race_lane_stagger = 60s;
    now = kNow + 3600;
    auto second = run();
    ASSERT_TRUE(second.winner);
    EXPECT_EQ(second.winner->masqueTransport, "h3");
    ASSERT_EQ(second.lanes.size(), 1u);
    EXPECT_TRUE(logged("info searching: this network got out on the engine last time; its lane runs the same way"));
    EXPECT_EQ(memory().networks[key()].wonAt, kNow + 3600);
    expect_no_trial_left();

    // Without a network key the memory is neither read nor written.
    adapters = testing_support::FakeNetworkAdapters(platform::fail("no adapters"));
    std::filesystem::remove(app.paths().app_dir / "route-memory.json");
    app.mutable_timings().race_lane_stagger = 1ms;
    (void)run();
    EXPECT_FALSE(std::filesystem::exists(app.paths().app_dir / "route-memory.json"));
}

// The core names its gateway on standard error and listens on standard
// output; a gateway line read after the probe answered still goes with the win.
TEST_F(Race, AGatewayLineReadAfterTheProbeStaysWithTheWinner) {
    app.mutable_timings().race_lane_stagger = 60s;
    psiphon->script(60s);
    tor->script(60s);
    session.set_script(
        "[connect masque h2]\nlisten\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\n"
        "sleep 100\nerr 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms\n"
        "hang\n[connect]\nhang\n");
    auto result = run();
    ASSERT_TRUE(result.winner);
    EXPECT_EQ(result.winner->peer, "162.159.198.1:443");
    EXPECT_EQ(result.winner->endpointMode, "custom-first");
    expect_no_trial_left();
}

// A trial core's odd output costs its lane nothing: after a line that is
// not UTF-8, or one past the line bound, the gateway and listener lines still
// count. Before, a line that was not UTF-8 ended what the lane read, and the
// winner named no gateway.
TEST_F(Race, ALaneReadsOnPastOddOutput) {
    app.mutable_timings().race_lane_stagger = 60s;
    psiphon->script(60s);
    tor->script(60s);
    const std::pair<const char*, std::string> cases[] = {
        {"a line that is not UTF-8", "2026-01-01T00:00:00Z  WARN velcor: \xff\xfe\xed\xa0\x80 from the gateway"},
        {"a line past the bound", std::string(3 * platform::kLongestLine, 'x')},
    };
    for (const auto& [name, odd] : cases) {
        session.set_script(
            "[connect masque h2]\nerr " + odd +
            "\nerr 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 188.114.97.3:443, rtt 42ms\n"
            "listen\nerr 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\nhang\n"
            "[connect]\nhang\n");
        auto result = run();
        ASSERT_TRUE(result.winner) << name;
        EXPECT_EQ(result.winner->peer, "188.114.97.3:443") << name;
        ASSERT_EQ(result.lanes.size(), 1u) << name;
        EXPECT_EQ(result.lanes[0].detail, "188.114.97.3:443") << name;
    }
    expect_no_trial_left();
}

TEST_F(Race, Refusals) {
    // An unreadable profile is answered before anything else.
    CoreProfile bad = profile;
    bad.scanMode = "sideways";
    auto invalid = race::race_carriers(app, supervisor, bad, services());
    ASSERT_FALSE(invalid.ok());

    // A connection still connecting (its status not "connected") is active too.
    session.set_script("[connect]\nhang\n");
    ASSERT_TRUE(supervisor.connect(app, profile).ok());
    ASSERT_NE(supervisor.status().state, "connected");
    auto refused = race::race_carriers(app, supervisor, profile, services());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), race::kDisconnectBeforeSearching);
    EXPECT_EQ(race::race_carriers(app, supervisor, bad, services()).error(), invalid.error());
    EXPECT_TRUE(race_lines().empty());
    ASSERT_TRUE(supervisor.stop_all().ok());

    // While one race runs, a second is refused.
    tor->script(60s);
    psiphon->script(60s);
    session.set_script("[connect]\nhang\n");
    auto running =
        std::async(std::launch::async, [&] { return race::race_carriers(app, supervisor, profile, services()); });
    ASSERT_TRUE(testing_support::eventually([&] { return tor->starts() == 1; }));
    auto second = race::race_carriers(app, supervisor, profile, services());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), race::kSearchAlreadyRunning);
    // Nor does a connection start under it: the race stops Psiphon and Tor
    // as it ends, the connection's own included.
    EXPECT_EQ(supervisor.connect(app, profile).error(), core_supervisor::kConnectWhileSearching);
    EXPECT_FALSE(supervisor.connection_active());
    tor->carry_now();
    auto first = running.get();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->winner->carrier, CarrierKind::tor);
    // Once it has answered, the connect goes ahead.
    ASSERT_TRUE(supervisor.connect(app, profile).ok());
    ASSERT_TRUE(supervisor.stop_all().ok());
    expect_no_trial_left();
}

// The race answers once its winner is known: a lane still busy (here Tor,
// whose probe is held until the test lets it go) is not waited for, and its
// report follows in the log.
TEST_F(Race, AnswersWhileALaneIsStillBusyAndLogsItsReportLater) {
    psiphon.reset();
    tor->script(0ms);
    session.set_script(std::string("[connect masque h2]\n") + kCarries + "[connect]\nhang\n");
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool held = false, released = false;
    };
    auto hold = std::make_shared<Hold>();
    auto s = services();
    s.probe = [hold, tor_socks = tor->address()](const platform::SocketAddress& socks,
                                                 const std::function<bool()>& should_stop) -> platform::Result<void> {
        if (!(socks == tor_socks)) return race_testing::probe_through(socks, should_stop);
        std::unique_lock lock(hold->mutex);
        hold->held = true;
        hold->cv.notify_all();
        hold->cv.wait(lock, [&] { return hold->released; });
        return platform::fail("dns.google: the connection closed without an answer");
    };
    auto racing = std::async(std::launch::async, [&] { return race::race_carriers(app, supervisor, profile, s); });
    const bool answered = racing.wait_for(60s) == std::future_status::ready;
    bool was_held = false;
    {
        std::lock_guard lock(hold->mutex);
        was_held = hold->held;
        hold->released = true;
    }
    hold->cv.notify_all();
    ASSERT_TRUE(answered) << "the race waited for the held lane";
    EXPECT_TRUE(was_held);
    auto result = racing.get();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->winner);
    EXPECT_EQ(result->winner->carrier, CarrierKind::velcor);
    EXPECT_EQ(result->winner->masqueTransport, "h2");
    expect_no_trial_left();

    ASSERT_TRUE(testing_support::eventually(
        [&] { return logged("info searching: tor did not carry after Ns -- another way out answered first"); }));
    const auto lines = race_lines();
    const auto settled = std::find(lines.begin(), lines.end(), "info searching: settled on velcor after Ns");
    const auto late = std::find(lines.begin(), lines.end(),
                                "info searching: tor did not carry after Ns -- another way out answered first");
    EXPECT_LT(settled, late);
}

// A way out that listens while every handshake through it is closed is given
// up after the listening window, not probed once a second until its whole
// budget (over three minutes for these engine lanes) has passed.
TEST_F(Race, AWayOutThatListensButNeverCarriesIsGivenUpAfterTheWindow) {
    psiphon.reset();
    tor.reset();
    app.mutable_timings().race_lane_stagger = 0ms;
    app.mutable_timings().race_listening_window = 1500ms;
    session.set_script(std::string("[connect]\n") + kCarries);
    auto probes = std::make_shared<std::atomic<int>>(0);
    auto s = services();
    s.probe = [probes](const platform::SocketAddress&,
                       const std::function<bool()>& should_stop) -> platform::Result<void> {
        if (should_stop()) return platform::fail("no targets were tried");
        ++*probes;
        return platform::fail("dns.google: the handshake did not complete: the peer closed the connection");
    };
    const auto began = std::chrono::steady_clock::now();
    auto racing = std::async(std::launch::async, [&] { return race::race_carriers(app, supervisor, profile, s); });
    ASSERT_EQ(racing.wait_for(60s), std::future_status::ready) << "the lanes ran on past the window";
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    auto result = racing.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->winner);
    ASSERT_EQ(result->lanes.size(), 4u);
    for (const auto& r : result->lanes)
        EXPECT_EQ(r.detail, "dns.google: the handshake did not complete: the peer closed the connection");
    // No lane probed faster than one probe a retry step (a second, scaled).
    std::printf("[ measure  ] four listening lanes gave up after %.2f s with %d probes\n", took.count(),
                probes->load());
    const double steps = took.count() * 1000.0 / static_cast<double>(app.timings().race_probe_retry.count());
    EXPECT_LE(probes->load(), static_cast<int>(4 * (steps + 2)));
    expect_no_trial_left_of_the_engine();
}

// A listener announced at the head of a standard output line that never ends
// counts: a lane whose probes all fail is given up after the window, not at
// its deadline. Before, that line was held whole and never read.
TEST_F(Race, AListenerAtTheHeadOfAnEndlessLineCounts) {
    app.mutable_timings().race_lane_stagger = 0ms;
    app.mutable_timings().race_listening_window = 100ms;
    psiphon->script(0ms, "Psiphon could not start");
    tor->script(0ms, "Tor could not start");
    session.set_script(
        "[connect]\nlisten\nout-raw 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\n"
        "fill-out " +
        std::to_string(2 * platform::kLongestLine) + "\nhang\n");
    auto s = services();
    s.probe = [](const platform::SocketAddress&, const std::function<bool()>& should_stop) -> platform::Result<void> {
        if (should_stop()) return platform::fail("no targets were tried");
        return platform::fail("dns.google: the handshake did not complete: the peer closed the connection");
    };
    auto racing = std::async(std::launch::async, [&] { return race::race_carriers(app, supervisor, profile, s); });
    ASSERT_EQ(racing.wait_for(60s), std::future_status::ready) << "the lanes never heard their listeners";
    auto result = racing.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->winner);
    for (const auto& r : result->lanes) {
        if (r.carrier == CarrierKind::velcor) {
            EXPECT_EQ(r.detail, "dns.google: the handshake did not complete: the peer closed the connection");
        }
    }
    expect_no_trial_left_of_the_engine();
}

TEST(RaceCollector, LogsEachLateReportThenGivesUp) {
    CoreSupervisor supervisor;
    auto channel = race::internal::make_channel();
    race::Lane h3{std::nullopt, "h3", false, CarrierKind::velcor};
    race::Lane tor{std::nullopt, std::nullopt, false, CarrierKind::tor};
    channel.sender.send({race::internal::Outcome::failed("never answered"), h3, 12});
    channel.sender.send({race::internal::Outcome::carried_via(std::nullopt), tor, 4});
    race::internal::race_collector(std::move(channel.receiver), supervisor.log().sink(), 3, 20ms);
    std::vector<std::string> lines;
    for (const auto& e : supervisor.log().entries()) lines.push_back(e.level + " " + e.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"info searching: velcor h3 did not carry after 12s -- never answered",
                                               "info searching: tor would also have carried, after 4s",
                                               "warn searching: a way out never reported what it did"}));
}

// read_trial_output on a pipe the test writes: what it filled, and how often
// it heard the listener announced.
struct TrialOutputReader {
    TrialOutputReader() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
        write_end = platform::UniqueFd(fds[1]);
        reader = std::thread(
            race::internal::read_trial_output, platform::UniqueFd(fds[0]), remedy, gateway, [this] { ++announced; },
            std::function<void()>{});
    }
    ~TrialOutputReader() { finish(); }
    bool put(const std::string& text) {
        return ::write(write_end.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Ends the stream and waits until all of it was read.
    void finish() {
        write_end = platform::UniqueFd();
        if (reader.joinable()) reader.join();
    }

    std::shared_ptr<race::internal::RemedySlot> remedy = std::make_shared<race::internal::RemedySlot>();
    std::shared_ptr<race::internal::GatewaySlot> gateway = std::make_shared<race::internal::GatewaySlot>();
    std::atomic<int> announced{0};
    platform::UniqueFd write_end;
    std::thread reader;
};

TEST(RaceTrialOutput, GatewayAndRemedyFromTheCoresErrorStream) {
    TrialOutputReader trial;
    const std::string text =
        "INFO velcor: selected MASQUE gateway 162.159.198.2:443, rtt 30ms\r\n"
        "INFO velcor: SOCKS5 listening on 127.0.0.1:40111\n"
        "ERROR velcor: handshake failed: Unrecognized Name\n"
        "ERROR velcor: TLS ALERT 121 from the gateway\n"
        "\xff\xfe not text\n"
        "INFO velcor: selected MASQUE gateway 188.114.96.1:443, rtt 30ms\n"
        "INFO velcor: SOCKS5 listening on 127.0.0.1:40112\n";
    ASSERT_TRUE(trial.put(text));
    trial.finish();
    // Before, nothing was read after a line that is not UTF-8.
    EXPECT_EQ(trial.gateway->get(), "188.114.96.1:443");
    EXPECT_EQ(trial.remedy->get(), Remedy::ech);
    EXPECT_EQ(trial.announced, 2);

    const std::pair<const char*, std::optional<Remedy>> lines[] = {{"tls: ECH Required by server", Remedy::ech},
                                                                   {"alert: unrecognised name", Remedy::fragment},
                                                                   {"tls alert 120", std::nullopt},
                                                                   {"", std::nullopt}};
    for (auto [line, expected] : lines) EXPECT_EQ(race::classify_tls_failure(line), expected) << line;
}

// A line that never ends is handed on by its head once it passes the bound
// and the rest of it is skipped; the lines after it count. Before, the
// reader held the whole line, however long, and announced nothing while it
// went on.
TEST(RaceTrialOutput, AnEndlessLineIsReadByItsHead) {
    TrialOutputReader trial;
    EXPECT_TRUE(
        trial.put("INFO velcor: SOCKS5 listening on 127.0.0.1:40111 " + std::string(2 * platform::kLongestLine, 'x')));
    const bool heard = testing_support::eventually([&] { return trial.announced == 1; });
    EXPECT_TRUE(trial.put(std::string(platform::kLongestLine, 'x') + " SOCKS5 listening on 127.0.0.1:40112\n" +
                          "INFO velcor: selected MASQUE gateway 188.114.96.1:443, rtt 30ms\n"));
    trial.finish();
    EXPECT_TRUE(heard) << "the head of the endless line was not read while it went on";
    EXPECT_EQ(trial.announced, 1); // what followed the cut in that line is not read
    EXPECT_EQ(trial.gateway->get(), "188.114.96.1:443");
}

} // namespace
