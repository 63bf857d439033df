// The chain engine through the headless harness, with the Velcor and engine
// doubles: a connection with the chain on carries HTTP through the engine;
// the node commands; switching the chain off; and, as an ordinary user, the
// full tunnel refused and the restart with permission handed to pkexec.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "doubles/chain-engine-double/chain_engine_double.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"
#include "support/loopback_origin.hpp"

namespace {

using testing_support::eventually;
using testing_support::Harness;
using testing_support::TempDir;
using Json = nlohmann::ordered_json;

constexpr uid_t kNobody = 65534;

// The folders of one user, owned by `uid`.
struct UserHome {
    TempDir dir;
    std::filesystem::path app_dir = dir.path() / "config" / "com.ostrelmark.corbellane";

    explicit UserHome(uid_t uid = ::geteuid()) {
        std::filesystem::create_directories(app_dir);
        std::filesystem::create_directories(dir.path() / "state");
        if (uid != ::geteuid()) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
                EXPECT_EQ(::chown(e.path().c_str(), uid, uid), 0);
            EXPECT_EQ(::chown(dir.path().c_str(), uid, uid), 0);
        }
    }
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()},
                {"CORBELLANE_MIHOMO_PATH", chain_engine_double::binary().string()}};
    }
};

// A loopback web server answering every request with one page.
// Every request is answered with "from origin".
struct Origin : testing_support::LoopbackOrigin {
    Origin() : LoopbackOrigin("from origin") {}
};

std::string curl_through(const std::string& proxy) {
    platform::ProcessSpec curl{"/usr/bin/curl", {"-s", "--max-time", "30", "-x", "http://" + proxy, "http://www.example.org/"},
                               {}, {}, {}, true};
    auto r = platform::run_captured(curl, std::chrono::seconds(60));
    return r.ok() ? r->out : "";
}

Json chain_settings(bool enabled, std::optional<std::string> node = std::nullopt) {
    return {{"enabled", enabled},
            {"throughTunnel", true},
            {"sources", Json::array()},
            {"manual", "ss://x@h:1#Alpha\nss://x@h:1#Beta"},
            {"node", node ? Json(*node) : Json(nullptr)}};
}

using Requests = testing_support::HarnessRequests;

bool logged(Requests& r, const std::string& message) {
    for (const auto& e : r.ok("core_logs"))
        if (e.value("message", "") == message) return true;
    return false;
}

TEST(HarnessChain, TheChainCarriesTheConnectionListsItsNodesAndStepsAside) {
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    chain_engine_double::Session engine(home.dir.path() / "engine");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    Origin origin;
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    {
        Harness harness(home.env());
        Requests r(harness);
        r.ok("start_core", {{"profile",
                             {{"corePath", core.string()},
                              {"socksAddress", "127.0.0.1:0"},
                              {"systemProxy", true},
                              {"chain", chain_settings(true)}}}});
        // The engine's listener, which the system proxy is then set to.
        std::string listener;
        ASSERT_TRUE(eventually(
            [&] {
                auto s = r.ok("chain_status");
                if (!s.value("running", false)) return false;
                listener = s["address"].get<std::string>();
                return true;
            },
            std::chrono::seconds(60)));
        EXPECT_TRUE(eventually([&] { return logged(r, "system proxy set to the chain at " + listener); }));
        EXPECT_EQ(curl_through(listener), "from origin");
        bool via_hop = false;
        for (const auto& rec : engine.records())
            via_hop = via_hop || (rec.value("connect", "") == "www.example.org:80" && rec["via"] == "hop");
        EXPECT_TRUE(via_hop);

        auto nodes = r.ok("chain_nodes");
        ASSERT_EQ(nodes.size(), 2u) << nodes.dump();
        EXPECT_EQ(nodes[0]["name"], "Alpha");
        EXPECT_EQ(nodes[1]["source"], "manual");
        EXPECT_EQ(r.ok("chain_test", {{"source", "manual"}, {"node", "Alpha"}}), Json(77));
        EXPECT_EQ(r.ok("chain_select", {{"node", "Beta"}}), Json(nullptr));
        // The page's "Use" then applies the settings holding the node: the
        // new engine is on it again.
        EXPECT_EQ(r.ok("set_chain", {{"settings", chain_settings(true, "Beta")}}), Json(true));
        const auto runs = engine.runs();
        ASSERT_EQ(runs.size(), 2u);
        bool picked_after_restart = false, after = false;
        for (const auto& rec : engine.records()) {
            after = after || (rec.contains("run") && rec["run"] == runs.back());
            picked_after_restart = picked_after_restart || (after && rec.value("request", "") == "PUT /proxies/exit" &&
                                                            rec["body"] == "{\"name\":\"Beta\"}");
        }
        EXPECT_TRUE(picked_after_restart);

        // Off: back to the core's listener, behind the local bridge.
        EXPECT_EQ(r.ok("set_chain", {{"settings", chain_settings(false)}}), Json(false));
        EXPECT_EQ(r.ok("chain_status"), Json({{"running", false}, {"address", nullptr}}));
        // The system proxy moves to a local bridge in front of the core's listener.
        std::string bridge;
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : r.ok("core_logs")) {
                const std::string m = e.value("message", "");
                if (m.rfind("system proxy set to ", 0) == 0 && m.find(" via ") != std::string::npos)
                    bridge = m.substr(m.find(" via ") + 5);
            }
            return !bridge.empty();
        })) << r.ok("core_logs").dump();
        EXPECT_EQ(curl_through(bridge), "from origin");
        r.ok("stop_core");
    }
    for (int pid : engine.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

TEST(HarnessChain, AnOrdinaryUserIsRefusedTheFullTunnelAndOfferedTheRestart) {
    UserHome home(kNobody);
    velcor_double::Session velcor(home.dir.path() / "velcor");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    ASSERT_EQ(::chown(core.c_str(), kNobody, kNobody), 0);
    // A pkexec of the test's own, first on the path, noting how it was asked.
    const auto fake_bin = home.dir.path() / "fake-bin";
    const auto asked = home.dir.path() / "pkexec-asked";
    std::filesystem::create_directories(fake_bin);
    std::ofstream(fake_bin / "pkexec") << "#!/bin/sh\necho \"$@\" > '" << asked.string() << "'\nexit 0\n";
    std::filesystem::permissions(fake_bin / "pkexec", std::filesystem::perms(0755));
    auto env = home.env();
    env["PATH"] = fake_bin.string() + ":" + std::getenv("PATH");
    {
        Harness harness(env, {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "--inh-caps=-all", "--bounding-set=-all", "--"});
        Requests r(harness);
        EXPECT_EQ(r.ok("full_tunnel_is_permitted"), Json(false));
        r.ok("start_core", {{"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}}}});
        ASSERT_TRUE(eventually([&] { return r.ok("core_status").value("state", "") == "connected"; },
                               std::chrono::seconds(60)));
        EXPECT_EQ(r.error("set_full_tunnel", {{"enabled", true}}), "needs-administrator");
        EXPECT_EQ(r.ok("chain_status")["running"], Json(false));
        EXPECT_EQ(r.ok("restart_as_administrator"), Json(nullptr));
        EXPECT_EQ(r.ok("core_status").value("state", ""), "idle");
    }
    std::ifstream in(asked);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, testing_support::harness_path().string() + " --resume-full-tunnel");
}

}  // namespace
