// A profile with the carrier "tor" (directly, and through the obfs4 bridge),
// through the headless harness and the chain engine double, against the
// private Tor network: it connects, curl through the system proxy's address
// reaches a loopback origin by way of Tor, tor_status, tor_log and
// carriers_available answer, and a killed Tor ends the connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "doubles/chain-engine-double/chain_engine_double.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"
#include "support/loopback_origin.hpp"
#include "tor_network/tor_network.hpp"

namespace {

using testing_support::eventually;
using testing_support::Harness;
using testing_support::HarnessRequests;
using testing_support::http_proxy_named;
using testing_support::TempDir;
using testing_support::TorNetworkEnvironment;
using Json = nlohmann::ordered_json;

// One user's folders and an installation whose Tor support folder holds
// Debian's tor, its torrcs ending with the private network's lines.
struct Installation {
    TempDir dir;
    std::filesystem::path app_dir = dir.path() / "config" / "com.ostrelmark.corbellane";
    std::filesystem::path resources = dir.path() / "resources";
    std::filesystem::path tor_lines = dir.path() / "tor-network.torrc";
    chain_engine_double::Session engine{dir.path() / "engine"};
    velcor_double::Session velcor{dir.path() / "velcor"};
    std::filesystem::path core = velcor_double::place(dir.path() / "bin");
    testing_support::LoopbackOrigin origin{"from origin"};

    Installation() {
        testing_support::install_tor_support(resources);
        std::ofstream(tor_lines) << TorNetworkEnvironment::network().client_torrc_lines();
    }
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()},
                {"XDG_DATA_DIRS", (dir.path() / "no-schemas").string()},
                {"CORBELLANE_MIHOMO_PATH", chain_engine_double::binary().string()}};
    }
    // Tor keeps its own pace: the harness runs at the real timings.
    std::vector<std::string> args() const {
        return {"--resource-dir", resources.string(), "--tor-config-lines", tor_lines.string(), "--timings-scale", "1"};
    }
    std::string proxy_settings() const {
        std::ifstream in(app_dir / "internet-settings.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

std::string curl_through(const std::string& proxy, const std::string& origin) {
    platform::ProcessSpec curl{"/usr/bin/curl",
                               {"-s", "--max-time", "60", "-x", "http://" + proxy, "http://" + origin + "/"},
                               {},
                               {},
                               {},
                               true};
    auto r = platform::run_captured(curl, std::chrono::seconds(90));
    return r.ok() ? r->out : "";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool logged(HarnessRequests& r, const std::string& message) {
    for (const auto& e : r.ok("core_logs"))
        if (e.value("message", "") == message) return true;
    return false;
}

// Connects a profile with the carrier "tor" and these Tor settings, fetches
// the origin through it, and disconnects.
void connects_and_carries(const Json& tor_settings) {
    ASSERT_TRUE(TorNetworkEnvironment::network().up()) << TorNetworkEnvironment::network().failure();
    Installation inst;
    std::optional<int> tor_pid;
    {
        Harness harness(inst.env(), inst.args());
        HarnessRequests r(harness);
        EXPECT_EQ(r.ok("carriers_available"), Json::parse(R"(["velcor","tor"])"));
        // Idle before any start.
        EXPECT_EQ(r.ok("tor_status"), Json::parse(R"({"state":"idle","pid":null,"socksPort":null,"bootstrap":0,)"
                                                  R"("bootstrapSummary":null,"lastError":null})"));

        auto started = r.ok("start_core", {{"profile",
                                            {{"corePath", inst.core.string()},
                                             {"socksAddress", "127.0.0.1:0"},
                                             {"carriers", {{"first", "tor"}}},
                                             {"tor", tor_settings},
                                             {"systemProxy", true}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump() << "\n" << r.ok("tor_log").dump(1);
        const std::string listener = started["socksAddress"].get<std::string>();
        EXPECT_TRUE(logged(r, "the way out is Tor"));
        EXPECT_TRUE(logged(r,
                           "the second device MASQUE-in-MASQUE needs is not registered during this connection: its "
                           "registration cannot go through Tor, and around it it would leave from this computer's "
                           "own address. It is registered on a later connection with Velcor alone."));
        EXPECT_TRUE(eventually([&] { return logged(r, "system proxy set to the chain at " + listener); }));
        EXPECT_NE(inst.proxy_settings().find(listener), std::string::npos) << inst.proxy_settings();

        const Json tor = r.ok("tor_status");
        EXPECT_EQ(tor["state"], "connected") << tor.dump();
        EXPECT_EQ(tor["bootstrap"], 100);
        EXPECT_EQ(tor["bootstrapSummary"], "Done");
        EXPECT_TRUE(tor["lastError"].is_null());
        ASSERT_TRUE(tor["socksPort"].is_number() && tor["pid"].is_number()) << tor.dump();
        tor_pid = tor["pid"].get<int>();
        // The engine's hop is Tor's own listener.
        const std::string hop = "type: socks5, server: 127.0.0.1, port: " + std::to_string(tor["socksPort"].get<int>());
        bool fronts_tor = false;
        for (const auto& rec : inst.engine.records())
            if (rec.contains("run"))
                for (std::size_t i = 0; i + 1 < rec["args"].size(); ++i)
                    if (rec["args"][i] == "-f" &&
                        read_file(rec["args"][i + 1].get<std::string>()).find(hop) != std::string::npos)
                        fronts_tor = true;
        EXPECT_TRUE(fronts_tor) << hop;

        const Json lines = r.ok("tor_log");
        ASSERT_TRUE(lines.is_array());
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Json& l) {
            return l.get<std::string>().find("Bootstrapped 100% (done): Done") != std::string::npos;
        })) << lines.dump(1);

        // Through the engine's mixed listener (the system proxy's address),
        // Tor and the private network's exit to the loopback origin.
        EXPECT_EQ(curl_through(listener, inst.origin.address()), "from origin") << r.ok("tor_log").dump(1);
        // The engine reaches loopback directly when it has no hop: this
        // request went through the hop.
        bool through_hop = false;
        for (const auto& rec : inst.engine.records())
            if (rec.value("connect", "") == inst.origin.address()) through_hop = rec.value("via", "") == "hop";
        EXPECT_TRUE(through_hop);

        const std::string torrc = read_file((inst.app_dir / "tor" / "torrc").string());
        EXPECT_EQ(torrc.find("UseBridges 1") != std::string::npos, tor_settings["bridges"] == "custom") << torrc;

        EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
        EXPECT_EQ(r.ok("tor_status")["state"], "idle");
        EXPECT_EQ(inst.proxy_settings().find(listener), std::string::npos) << inst.proxy_settings();
    }
    ASSERT_TRUE(tor_pid);
    EXPECT_TRUE(eventually([&] { return ::kill(*tor_pid, 0) != 0; }));
    for (int pid : inst.engine.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
    // No core ran beside Tor (the second device's registration would have).
    for (const auto& run : inst.velcor.records()) EXPECT_NE(run["mode"], "connect") << run.dump();
}

TEST(HarnessTor, ATorProfileConnectsThroughThePrivateNetworkAndCarriesHttp) {
    connects_and_carries({{"bridges", "none"}});
}

TEST(HarnessTor, ATorProfileWithTheObfs4BridgeConnectsAndCarriesHttp) {
    connects_and_carries({{"bridges", "custom"}, {"customBridges", TorNetworkEnvironment::network().bridge_line()}});
}

// Kills in the test below; CORBELLANE_KILL_ROUNDS asks for more.
int kill_rounds_asked() {
    const char* text = std::getenv("CORBELLANE_KILL_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 1;
}

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The hop watchdog hears at once of a Tor that died under a connection; with
// the kill switch on, the system proxy keeps pointing at the program until
// the user disconnects. Clients send through the desktop's proxy, the
// engine's address and the LAN share the whole time, and another process
// takes each of those ports and Tor's the moment it is free: it is sent
// nothing from the kill through the hold.
TEST(HarnessTor, AKilledTorEndsTheConnectionAndTheKillSwitchHoldsTheProxy) {
    ASSERT_TRUE(TorNetworkEnvironment::network().up()) << TorNetworkEnvironment::network().failure();
    using testing_support::WayIn;
    Installation inst;
    Harness harness(inst.env(), inst.args());
    HarnessRequests r(harness);
    auto share_port = platform::free_loopback_port();
    ASSERT_TRUE(share_port.ok());
    const std::string share = "127.0.0.1:" + std::to_string(*share_port);
    const int rounds = kill_rounds_asked();
    std::vector<double> left_after, told_after, connected_in;
    long requests = 0, carried = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        const auto asked = std::chrono::steady_clock::now();
        auto started =
            r.ok("start_core",
                 {{"profile",
                   {{"socksAddress", "127.0.0.1:0"},
                    {"carriers", {{"first", "tor"}}},
                    {"systemProxy", true},
                    {"lanShare", {{"enabled", true}, {"port", *share_port}, {"username", ""}, {"password", ""}}},
                    {"killSwitch", true}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump() << "\n" << r.ok("tor_log").dump(1);
        connected_in.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        const std::string listener = started["socksAddress"].get<std::string>();
        ASSERT_TRUE(eventually([&] { return inst.proxy_settings().find(listener) != std::string::npos; }));
        const Json tor = r.ok("tor_status");
        ASSERT_TRUE(tor["pid"].is_number()) << tor.dump();
        const int pid = tor["pid"].get<int>();
        const auto tor_port = static_cast<std::uint16_t>(tor["socksPort"].get<int>());

        testing_support::SquatWatch watch(
            {port_of(listener), tor_port, *share_port},
            {{"desktop's proxy", WayIn::Speaks::http_proxy, [&] { return http_proxy_named(inst.proxy_settings()); }},
             {"SOCKS address", WayIn::Speaks::socks5, [listener] { return listener; }},
             {"LAN share", WayIn::Speaks::socks5, [share] { return share; }}});
        ASSERT_TRUE(eventually([&] {
            return watch.requests("desktop's proxy") > 0 && watch.requests("SOCKS address") > 0 &&
                   watch.requests("LAN share") > 0;
        }));
        const auto from = harness.line_count();
        const auto killed = std::chrono::steady_clock::now();
        const auto since_kill = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        };
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // When the status answers otherwise, and when the page is told.
        EXPECT_TRUE(eventually([&] { return r.ok("core_status").value("state", "") != "connected"; }));
        left_after.push_back(since_kill());
        EXPECT_TRUE(harness.wait_for(
            [](const Json& l) {
                return l.value("event", "") == "core-status" && l["payload"].value("state", "") != "connected";
            },
            from));
        told_after.push_back(since_kill());
        Json status;
        ASSERT_TRUE(eventually([&] {
            status = r.ok("core_status");
            return status.value("state", "") == "error";
        }));
        EXPECT_EQ(status["lastError"],
                  "Tor stopped. Traffic is being held rather than sent in the clear -- disconnect to put your system "
                  "proxy back.");
        EXPECT_EQ(status["blocking"], true);
        // Logged once the engine in front has ended, after the status moved.
        EXPECT_TRUE(eventually([&] { return logged(r, "Tor stopped unexpectedly"); }));
        // The connection's carriers stop once the status reads "error".
        EXPECT_TRUE(eventually([&] { return r.ok("tor_status")["state"] == "idle"; }));
        // Off the engine's freed port, onto a bridge of the program's that
        // answers with the blocked page.
        const std::string held = http_proxy_named(inst.proxy_settings());
        ASSERT_FALSE(held.empty()) << inst.proxy_settings();
        EXPECT_NE(held, listener);
        // It answers so for the whole hold.
        std::vector<std::string> unblocked;
        do {
            const std::string answer = curl_through(held, inst.origin.address());
            if (answer.find("Blocked by Corbellane") == std::string::npos) unblocked.push_back(answer);
        } while (std::chrono::steady_clock::now() < killed + testing_support::hold_watch_period());
        EXPECT_EQ(unblocked, std::vector<std::string>{});
        watch.stop();
        for (const char* way : {"desktop's proxy", "SOCKS address", "LAN share"}) {
            requests += watch.requests(way);
            carried += watch.answers(way)["HTTP/1.1 200 OK"];
        }
        std::printf(
            "Tor killed (%d of %d): connected in %.3f s; the status left \"connected\" %.3f s after the kill, the "
            "page was told %.3f s after it; %s\n",
            round, rounds, connected_in.back(), left_after.back(), told_after.back(), watch.summary().c_str());
        EXPECT_EQ(watch.reached(), std::vector<std::string>{});
        // The engine's and the share's ports stayed the program's (Tor's
        // goes once nothing that dials it is left).
        const auto taken = watch.taken();
        EXPECT_EQ(std::count(taken.begin(), taken.end(), port_of(listener)), 0) << "the engine's port was free";
        EXPECT_EQ(std::count(taken.begin(), taken.end(), *share_port), 0) << "the share's port was free";
        EXPECT_TRUE(r.ok("core_status").value("blocking", false));
        EXPECT_NE(curl_through(listener, inst.origin.address()).find("Blocked by Corbellane"), std::string::npos);

        EXPECT_EQ(r.ok("stop_core").value("state", ""), "idle");
        EXPECT_EQ(inst.proxy_settings().find(held), std::string::npos) << inst.proxy_settings();
        for (int engine : inst.engine.runs())
            EXPECT_TRUE(eventually([&] { return !chain_engine_double::process_alive(engine); }));
    }
    std::sort(left_after.begin(), left_after.end());
    std::sort(told_after.begin(), told_after.end());
    std::sort(connected_in.begin(), connected_in.end());
    std::printf(
        "Tor: %d kills, %ld requests sent, %ld carried; connected in %.3f s at most (median %.3f s); the status "
        "left \"connected\" within %.3f s (median %.3f s), the page was told within %.3f s (median %.3f s)\n",
        rounds, requests, carried, connected_in.back(), connected_in[connected_in.size() / 2], left_after.back(),
        left_after[left_after.size() / 2], told_after.back(), told_after[told_after.size() / 2]);
}

} // namespace
