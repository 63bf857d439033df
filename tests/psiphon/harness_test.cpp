// Psiphon through the headless harness, with the Psiphon, Velcor and engine
// doubles: Psiphon in front of Velcor carries HTTP through both, a killed
// Psiphon ends the connection with the proxy held by the kill switch, the
// exit country moves, and the carrier commands answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "doubles/chain-engine-double/chain_engine_double.hpp"
#include "doubles/psiphon-double/psiphon_double.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"
#include "support/loopback_origin.hpp"

namespace {

using testing_support::eventually;
using testing_support::Harness;
using testing_support::HarnessRequests;
using testing_support::http_proxy_named;
using testing_support::TempDir;
using testing_support::watch_hold;
using Json = nlohmann::ordered_json;

const std::string kArrow = "\u2192";

// One user's folders, an installation holding the Psiphon double, the
// doubles' sessions and a loopback origin answering for the outside world.
struct Installation {
    TempDir dir;
    std::filesystem::path app_dir = dir.path() / "config" / "com.ostrelmark.corbellane";
    std::filesystem::path resources = dir.path() / "resources";
    velcor_double::Session velcor{dir.path() / "velcor"};
    psiphon_double::Session psiphon{dir.path() / "psiphon"};
    chain_engine_double::Session engine{dir.path() / "engine"};
    std::filesystem::path core = velcor_double::place(dir.path() / "bin");
    testing_support::LoopbackOrigin origin{"from origin"};

    Installation() {
        std::filesystem::create_directories(app_dir / "identity");
        std::ofstream(app_dir / "identity" / "velcor.toml") << "device_id = \"double-device\"\n";
        psiphon_double::install(resources);
        // Only Psiphon reaches the outside world: a request that gets there
        // went through it.
        ::setenv("PSIPHON_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    }
    ~Installation() { ::unsetenv("PSIPHON_DOUBLE_OUTSIDE"); }

    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()},
                {"XDG_DATA_DIRS", (dir.path() / "no-schemas").string()},
                {"CORBELLANE_MIHOMO_PATH", chain_engine_double::binary().string()}};
    }
    std::vector<std::string> args() const { return {"--resource-dir", resources.string()}; }
    std::string proxy_settings() const {
        std::ifstream in(app_dir / "internet-settings.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

std::string curl_through(const std::string& proxy) {
    platform::ProcessSpec curl{"/usr/bin/curl",
                               {"-s", "--max-time", "30", "-x", "http://" + proxy, "http://www.example.org/"},
                               {},
                               {},
                               {},
                               true};
    auto r = platform::run_captured(curl, std::chrono::seconds(60));
    return r.ok() ? r->out : "";
}

bool logged(HarnessRequests& r, const std::string& message) {
    for (const auto& e : r.ok("core_logs"))
        if (e.value("message", "") == message) return true;
    return false;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(HarnessPsiphon, PsiphonThenVelcorCarriesThroughBothAndAKilledPsiphonHoldsTheProxy) {
    Installation inst;
    std::optional<int> psiphon_pid, core_pid;
    {
        Harness harness(inst.env(), inst.args());
        HarnessRequests r(harness);
        auto started = r.ok("start_core", {{"profile",
                                            {{"corePath", inst.core.string()},
                                             {"socksAddress", "127.0.0.1:0"},
                                             {"carriers", {{"first", "psiphon"}, {"second", "velcor"}}},
                                             {"systemProxy", true},
                                             {"killSwitch", true}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
        EXPECT_EQ(started["transport"], "masque-h2"); // the core, pinned behind Psiphon
        const std::string listener = started["socksAddress"].get<std::string>();
        EXPECT_TRUE(logged(r, "the way out is Psiphon " + kArrow + " Velcor"));
        EXPECT_TRUE(logged(r, "Psiphon is up; starting Velcor through it"));
        EXPECT_TRUE(logged(r, "chain listening on " + listener));
        EXPECT_TRUE(eventually([&] { return logged(r, "system proxy set to the chain at " + listener); }));

        EXPECT_EQ(curl_through(listener), "from origin");
        const auto targets = inst.psiphon.targets();
        EXPECT_NE(std::find(targets.begin(), targets.end(), "www.example.org:80"), targets.end());
        // The core was told to dial through Psiphon's listener.
        const auto psiphon_status = r.ok("psiphon_status");
        ASSERT_TRUE(psiphon_status["socksPort"].is_number()) << psiphon_status.dump();
        std::optional<std::string> upstream; // of the core hop, the first connect run
        for (const auto& run : inst.velcor.records())
            if (run["mode"] == "connect" && !upstream) upstream = run["env"].value("VELCOR_UPSTREAM", "");
        EXPECT_EQ(upstream, "socks5://127.0.0.1:" + std::to_string(psiphon_status["socksPort"].get<int>()));

        psiphon_pid = psiphon_status["pid"].get<int>();
        core_pid = r.ok("core_status")["pid"].get<int>();
        ASSERT_EQ(::kill(*psiphon_pid, SIGKILL), 0);
        Json status;
        ASSERT_TRUE(eventually([&] {
            status = r.ok("core_status");
            return status.value("state", "") == "error";
        }));
        EXPECT_EQ(status["lastError"], "Psiphon, carrying Psiphon " + kArrow +
                                           " Velcor, stopped. Traffic is being held rather than sent in the clear -- "
                                           "disconnect to put your system proxy back.");
        EXPECT_EQ(status["blocking"], true);
        // Logged once the engine in front has ended, after the status moved.
        EXPECT_TRUE(eventually(
            [&] { return logged(r, "Psiphon, carrying Psiphon " + kArrow + " Velcor, stopped unexpectedly"); }));
        // The proxy still points at the program, so nothing leaves in the
        // clear: no longer at the engine's port, but at a bridge of the
        // program's that answers with the blocked page. The engine's port
        // stays the program's and answers as the hold does.
        const std::string held = http_proxy_named(inst.proxy_settings());
        ASSERT_FALSE(held.empty()) << inst.proxy_settings();
        EXPECT_NE(held, listener);
        EXPECT_NE(curl_through(held).find("Blocked by Corbellane"), std::string::npos);
        EXPECT_TRUE(eventually([&] { return !alive(*core_pid); }));
        EXPECT_NE(curl_through(listener).find("Blocked by Corbellane"), std::string::npos);

        // A disconnect puts the user's proxy back.
        EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
        EXPECT_EQ(inst.proxy_settings().find(held), std::string::npos) << inst.proxy_settings();
    }
    for (int pid : inst.engine.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
    for (const auto& run : inst.psiphon.records()) EXPECT_TRUE(eventually([&] { return !alive(run["pid"]); }));
}

TEST(HarnessPsiphon, AKilledCoreBehindPsiphonEndsTheConnectionAndPutsTheProxyBack) {
    Installation inst;
    Harness harness(inst.env(), inst.args());
    HarnessRequests r(harness);
    auto started = r.ok("start_core", {{"profile",
                                        {{"corePath", inst.core.string()},
                                         {"socksAddress", "127.0.0.1:0"},
                                         {"carriers", {{"first", "psiphon"}, {"second", "velcor"}}},
                                         {"systemProxy", true}}}});
    ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
    const std::string listener = started["socksAddress"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return inst.proxy_settings().find(listener) != std::string::npos; }));
    const int psiphon_pid = r.ok("psiphon_status")["pid"].get<int>();
    ASSERT_EQ(::kill(started["pid"].get<int>(), SIGKILL), 0);
    Json status;
    ASSERT_TRUE(eventually([&] {
        status = r.ok("core_status");
        return status.value("state", "") == "error";
    }));
    EXPECT_EQ(status["lastError"], "Velcor, carrying Psiphon " + kArrow + " Velcor, stopped.");
    EXPECT_EQ(status["blocking"], false);
    // Without the kill switch the user's proxy comes back, and Psiphon is ended.
    EXPECT_TRUE(eventually([&] { return inst.proxy_settings().find(listener) == std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return !alive(psiphon_pid); }));
    EXPECT_EQ(r.ok("psiphon_status").value("state", ""), "idle");
}

TEST(HarnessPsiphon, PsiphonBehindVelcorDialsThroughTheCore) {
    Installation inst;
    // Here the core is the one that reaches the outside world.
    const auto core_targets = inst.dir.path() / "velcor-socks.log";
    ::setenv("VELCOR_DOUBLE_OUTSIDE", inst.origin.address().c_str(), 1);
    ::setenv("VELCOR_DOUBLE_SOCKS_LOG", core_targets.c_str(), 1);
    {
        Harness harness(inst.env(), inst.args());
        HarnessRequests r(harness);
        auto started = r.ok("start_core", {{"profile",
                                            {{"corePath", inst.core.string()},
                                             {"socksAddress", "127.0.0.1:0"},
                                             {"carriers", {{"first", "velcor"}, {"second", "psiphon"}}}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
        EXPECT_EQ(started["transport"], "masque-h2"); // the core's, set while it started
        EXPECT_TRUE(logged(r, "Velcor is up; starting Psiphon through it"));
        std::optional<std::string> core_listener;
        for (const auto& e : r.ok("core_logs")) {
            const std::string m = e.value("message", "");
            const std::string ready = "socks5 listening on ";
            if (auto at = m.find(ready); at != std::string::npos && !core_listener)
                core_listener = m.substr(at + ready.size());
        }
        ASSERT_TRUE(core_listener);
        const auto runs = inst.psiphon.records();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["config"].value("UpstreamProxyURL", ""), "socks5://" + *core_listener);

        EXPECT_EQ(curl_through(started["socksAddress"].get<std::string>()), "from origin");
        std::ifstream in(core_targets);
        std::string target;
        std::getline(in, target);
        EXPECT_EQ(target, "www.example.org:80"); // asked of the core by Psiphon
        EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
    }
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
    ::unsetenv("VELCOR_DOUBLE_SOCKS_LOG");
}

TEST(HarnessPsiphon, TheExitCountryMovesAndTheCarrierCommandsAnswer) {
    Installation inst;
    Harness harness(inst.env(), inst.args());
    HarnessRequests r(harness);
    EXPECT_EQ(r.ok("carriers_available"), Json::parse(R"(["velcor","psiphon"])"));
    EXPECT_EQ(r.ok("tor_status").value("state", ""), "idle");
    EXPECT_EQ(r.ok("tor_log"), Json::array());
    EXPECT_EQ(r.error("set_psiphon_region", {{"region", "de"}}),
              "de is not a two-letter country code; leave it empty for the best available exit");

    auto started = r.ok(
        "start_core",
        {{"profile",
          {{"corePath", inst.core.string()}, {"socksAddress", "127.0.0.1:0"}, {"carriers", {{"first", "psiphon"}}}}}});
    ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
    EXPECT_EQ(started["transport"], "psiphon");
    EXPECT_EQ(started["endpoint"], "NL"); // the double's best exit
    auto status = r.ok("psiphon_status");
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["exitRegion"], "NL");
    EXPECT_EQ(status["availableRegions"], Json::parse(R"(["CA","DE","NL","US"])"));
    EXPECT_TRUE(status["socksPort"].is_number());
    EXPECT_TRUE(status["pid"].is_number());
    EXPECT_TRUE(status["lastError"].is_null());
    bool tunnels = false;
    for (const auto& line : r.ok("psiphon_notices"))
        tunnels = tunnels || line.get<std::string>().find("\"noticeType\":\"Tunnels\"") != std::string::npos;
    EXPECT_TRUE(tunnels);
    EXPECT_EQ(curl_through(started["socksAddress"].get<std::string>()), "from origin");

    auto moved = r.ok("set_psiphon_region", {{"region", " DE "}});
    EXPECT_EQ(moved.value("state", ""), "connected") << moved.dump();
    EXPECT_EQ(moved["endpoint"], "DE");
    EXPECT_EQ(r.ok("psiphon_status")["exitRegion"], "DE");
    const auto runs = inst.psiphon.records();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.back()["config"]["EgressRegion"], "DE");
    EXPECT_FALSE(alive(runs.front()["pid"]));
    EXPECT_EQ(curl_through(moved["socksAddress"].get<std::string>()), "from origin");
    EXPECT_TRUE(logged(r, "moving the exit to DE"));
    EXPECT_FALSE(logged(r, "Psiphon stopped unexpectedly"));

    // A country the servers do not offer: Psiphon gives up and the connection ends.
    EXPECT_EQ(r.error("set_psiphon_region", {{"region", "XX"}}),
              "Psiphon could not reach any server in time. If an exit country is chosen, it may have no capacity right "
              "now -- try Best available, which can use every server it knows about.");
    EXPECT_EQ(r.ok("core_status").value("state", ""), "error");
    EXPECT_EQ(r.ok("psiphon_status").value("state", ""), "idle");
    EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
}

// A connection of Psiphon alone runs no core: not even the one that would
// register the second device, which would dial out from this machine's own
// address beside Psiphon.
TEST(HarnessPsiphon, PsiphonAloneStartsNoCoreThatDialsOutDirectly) {
    Installation inst;
    {
        Harness harness(inst.env(), inst.args());
        HarnessRequests r(harness);
        auto started = r.ok("start_core", {{"profile",
                                            {{"corePath", inst.core.string()},
                                             {"socksAddress", "127.0.0.1:0"},
                                             {"carriers", {{"first", "psiphon"}}}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
        EXPECT_EQ(curl_through(started["socksAddress"].get<std::string>()), "from origin");
        EXPECT_TRUE(logged(r,
                           "the second device MASQUE-in-MASQUE needs is not registered during this connection: its "
                           "registration cannot go through Psiphon, and around it it would leave from this "
                           "computer's own address. It is registered on a later connection with Velcor alone."));
        EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
    }
    // The harness has ended, and with it every thread that could start a core.
    for (const auto& run : inst.velcor.records()) EXPECT_NE(run["mode"], "connect") << run.dump();
    EXPECT_FALSE(std::filesystem::exists(inst.app_dir / "identity" / "velcor-masque-secondary.toml"));
}

// The port a "host:port" text names, or 0.
std::uint16_t port_of(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
}

// The port the core said it listens on, first in the log.
std::uint16_t core_port(HarnessRequests& r) {
    const std::string ready = "socks5 listening on ";
    for (const auto& e : r.ok("core_logs")) {
        const std::string m = e.value("message", "");
        if (auto at = m.find(ready); at != std::string::npos) return port_of(m.substr(at + ready.size()));
    }
    return 0;
}

// With the kill switch and the system proxy on, when a carrier or core dies
// a process that takes whichever of the engine's, Psiphon's or the core's
// ports is free is sent nothing while the hold lasts, and the desktop's
// proxy names a port of the program's that answers with the blocked page.
TEST(HarnessPsiphon, DuringAHoldNoProcessOnAFreedPortIsSentAByte) {
    struct Case {
        const char* name;
        Json carriers;
        const char* killed;  // "psiphon" or "core"
        std::string stopped; // what the status says stopped
    };
    const std::vector<Case> cases = {
        {"Psiphon dies", {{"first", "psiphon"}}, "psiphon", "Psiphon stopped"},
        {"Psiphon behind Velcor dies",
         {{"first", "velcor"}, {"second", "psiphon"}},
         "psiphon",
         "Psiphon, carrying Velcor " + kArrow + " Psiphon, stopped"},
        {"Velcor in front of Psiphon dies",
         {{"first", "velcor"}, {"second", "psiphon"}},
         "core",
         "Velcor, carrying Velcor " + kArrow + " Psiphon, stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        ::setenv("VELCOR_DOUBLE_OUTSIDE", inst.origin.address().c_str(), 1);
        Harness harness(inst.env(), inst.args());
        HarnessRequests r(harness);
        auto started = r.ok("start_core", {{"profile",
                                            {{"corePath", inst.core.string()},
                                             {"socksAddress", "127.0.0.1:0"},
                                             {"carriers", c.carriers},
                                             {"systemProxy", true},
                                             {"killSwitch", true}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
        const std::string engine = started["socksAddress"].get<std::string>();
        ASSERT_TRUE(eventually([&] { return http_proxy_named(inst.proxy_settings()) != ""; }));
        ASSERT_EQ(curl_through(engine), "from origin");
        const auto psiphon = r.ok("psiphon_status");
        std::vector<std::uint16_t> ports = {port_of(engine),
                                            static_cast<std::uint16_t>(psiphon["socksPort"].get<int>())};
        const bool core = c.carriers.size() > 1;
        if (core) ports.push_back(core_port(r));
        ASSERT_EQ(std::count(ports.begin(), ports.end(), 0), 0);

        const int victim =
            std::string(c.killed) == "psiphon" ? psiphon["pid"].get<int>() : r.ok("core_status")["pid"].get<int>();
        ASSERT_EQ(::kill(victim, SIGKILL), 0);
        Json status;
        ASSERT_TRUE(eventually([&] {
            status = r.ok("core_status");
            return status.value("blocking", false);
        })) << status.dump();
        EXPECT_EQ(status["lastError"], c.stopped +
                                           ". Traffic is being held rather than sent in the clear -- disconnect to "
                                           "put your system proxy back.");
        const std::string held = http_proxy_named(inst.proxy_settings());
        ASSERT_FALSE(held.empty()) << inst.proxy_settings();
        const auto watch = watch_hold(
            ports, [&] { return curl_through(held); }, "Blocked by Corbellane");
        EXPECT_GT(watch.probes, 0);
        EXPECT_EQ(watch.unblocked, std::vector<std::string>{});
        // What took a freed port got nothing. (A port the program has shown
        // may stay the program's through the hold, so not every one is free.)
        EXPECT_EQ(watch.reached(), std::vector<std::string>{});
        EXPECT_TRUE(r.ok("core_status").value("blocking", false));
        EXPECT_EQ(http_proxy_named(inst.proxy_settings()), held);
        EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
        ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
    }
}

// Before, Psiphon was looked at every 2 s: for about a second after it was
// killed the engine (or the core behind it) dialled its freed port, with the
// browser's requests, while the status read "connected". Run with the
// program's own timings, clients sending through the desktop's proxy the
// whole time and another program binding each port the moment it is free.
TEST(HarnessPsiphon, AKilledPsiphonIsHeardAtOnceAndNothingReachesItsFreedPorts) {
    const std::vector<Json> chains = {{{"first", "psiphon"}},
                                      {{"first", "velcor"}, {"second", "psiphon"}},
                                      {{"first", "psiphon"}, {"second", "velcor"}}};
    for (const auto& carriers : chains) {
        SCOPED_TRACE(carriers.dump());
        Installation inst;
        ::setenv("VELCOR_DOUBLE_OUTSIDE", inst.origin.address().c_str(), 1);
        auto args = inst.args();
        args.insert(args.end(), {"--timings-scale", "1"});
        Harness harness(inst.env(), args);
        HarnessRequests r(harness);
        auto share_port = platform::free_loopback_port();
        ASSERT_TRUE(share_port.ok());
        const std::string share = "127.0.0.1:" + std::to_string(*share_port);
        auto started =
            r.ok("start_core",
                 {{"profile",
                   {{"corePath", inst.core.string()},
                    {"socksAddress", "127.0.0.1:0"},
                    {"carriers", carriers},
                    {"systemProxy", true},
                    {"lanShare", {{"enabled", true}, {"port", *share_port}, {"username", ""}, {"password", ""}}},
                    {"killSwitch", true}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
        ASSERT_TRUE(eventually([&] { return http_proxy_named(inst.proxy_settings()) != ""; }));
        const auto psiphon = r.ok("psiphon_status");
        using testing_support::WayIn;
        std::vector<WayIn> ways(4, WayIn{"desktop's proxy", WayIn::Speaks::http_proxy,
                                         [&] { return http_proxy_named(inst.proxy_settings()); }});
        ways.insert(ways.end(), 2, WayIn{"LAN share", WayIn::Speaks::http_proxy, [share] { return share; }});
        const std::string shown = started["socksAddress"].get<std::string>();
        ways.push_back(WayIn{"SOCKS address", WayIn::Speaks::socks5, [shown] { return shown; }});
        testing_support::SquatWatch squatters({}, ways);
        ASSERT_TRUE(eventually([&] {
            return squatters.requests("desktop's proxy") >= 4 && squatters.requests("LAN share") >= 2 &&
                   squatters.requests("SOCKS address") >= 1;
        }));
        // The engine's own port, which the page shows as the SOCKS address,
        // stays the program's through the hold, as the share's does.
        const auto shown_port = static_cast<std::uint16_t>(std::stoi(shown.substr(shown.rfind(':') + 1)));
        squatters.watch(*share_port);
        squatters.watch(shown_port);
        squatters.watch(static_cast<std::uint16_t>(psiphon["socksPort"].get<int>()));
        if (carriers.size() > 1) squatters.watch(core_port(r));

        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(psiphon["pid"].get<int>(), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return r.ok("core_status").value("state", "") != "connected"; }));
        const auto heard =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - killed);
        std::cout << carriers.dump() << ": the status left \"connected\" " << heard.count() / 1000.0
                  << " ms after the kill\n";
        ASSERT_TRUE(eventually([&] { return r.ok("core_status").value("blocking", false); }));
        std::this_thread::sleep_for(testing_support::hold_watch_period());
        squatters.stop();
        std::cout << carriers.dump() << ": " << squatters.summary() << "\n";
        EXPECT_EQ(squatters.reached(), std::vector<std::string>{});
        const auto taken = squatters.taken();
        EXPECT_EQ(std::count(taken.begin(), taken.end(), shown_port), 0) << "the SOCKS address was free";
        EXPECT_EQ(std::count(taken.begin(), taken.end(), *share_port), 0) << "the share's port was free";

        EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
        ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
    }
}

// Before, a move of the exit country while another program held the
// engine's port put the engine on a port of the system's choosing, and the
// address the page showed stayed with that program. Then another program
// could take it in the moment before the new engine bound it, and the
// change failed; now the port is never free. (The failure when the port is
// taken all the same: ChainEngine.APortTheEngineMustKeepIsNeverSwappedForAnother.)
TEST(HarnessPsiphon, AnExitChangeKeepsTheEnginesAddressOrFailsAndSaysWhy) {
    Installation inst;
    auto port = platform::free_loopback_port();
    ASSERT_TRUE(port.ok());
    const std::string address = "127.0.0.1:" + std::to_string(*port);
    Harness harness(inst.env(), inst.args());
    HarnessRequests r(harness);
    auto started = r.ok("start_core", {{"profile",
                                        {{"corePath", inst.core.string()},
                                         {"socksAddress", address},
                                         {"carriers", {{"first", "psiphon"}}},
                                         {"systemProxy", true},
                                         {"killSwitch", true}}}});
    ASSERT_EQ(started.value("state", ""), "connected") << started.dump();
    ASSERT_EQ(started["socksAddress"], address);
    // Free, the address is taken again.
    auto moved = r.ok("set_psiphon_region", {{"region", "DE"}});
    EXPECT_EQ(moved.value("state", ""), "connected") << moved.dump();
    EXPECT_EQ(moved["socksAddress"], address);
    EXPECT_EQ(curl_through(address), "from origin");

    // Tried by another program the moment it could be free, it stays the
    // program's: the new engine takes it from the old one's hold as it
    // binds it, and the change is made on the same address.
    testing_support::SquatWatch squatters({*port}, {});
    auto again = r.ok("set_psiphon_region", {{"region", "NL"}});
    EXPECT_EQ(again.value("state", ""), "connected") << again.dump();
    EXPECT_EQ(again["socksAddress"], address);
    EXPECT_EQ(curl_through(address), "from origin");
    EXPECT_EQ(squatters.taken(), std::vector<std::uint16_t>{});
    EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
}

} // namespace
