// The chain engine through the headless harness, with the Velcor and engine
// doubles: a connection with the chain on carries HTTP through the engine;
// the node commands; switching the chain off; and, as an ordinary user, the
// full tunnel refused, and its permission asked for through a pkexec of the
// test's own: declined, failing, and granted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "doubles/chain-engine-double/chain_engine_double.hpp"
#include "doubles/psiphon-double/psiphon_double.hpp"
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
using testing_support::watch_hold;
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
    platform::ProcessSpec curl{"/usr/bin/curl",
                               {"-s", "--max-time", "30", "-x", "http://" + proxy, "http://www.example.org/"},
                               {},
                               {},
                               {},
                               true};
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

// Connects through `core` on a free port with the chain on and the system
// proxy set; answers the engine's listener once it runs ("" if it never does).
std::string connect_with_the_chain(Requests& r, const std::filesystem::path& core) {
    r.ok("start_core", {{"profile",
                         {{"corePath", core.string()},
                          {"socksAddress", "127.0.0.1:0"},
                          {"systemProxy", true},
                          {"chain", chain_settings(true)}}}});
    std::string listener;
    (void)eventually(
        [&] {
            // The engine runs before "connected" shows, which comes once
            // traffic is pointed at it.
            auto s = r.ok("chain_status");
            if (!s.value("running", false)) return false;
            listener = s["address"].get<std::string>();
            return r.ok("core_status").value("state", "") == "connected";
        },
        std::chrono::seconds(60));
    return listener;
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
        // The engine's listener, which the system proxy is then set to.
        const std::string listener = connect_with_the_chain(r, core);
        ASSERT_FALSE(listener.empty());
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

std::string read_text(const std::filesystem::path& p);
std::uint16_t port_of(const std::string& address);

// Before, every exit pick and every Apply ended the engine before the new
// one listened, and only then moved the desktop's proxy: the requests sent
// meanwhile went to the old engine's freed port, to whoever bound it first.
TEST(HarnessChain, ExitPicksAndAppliesCarryOnTheNewEngineBeforeTheOldOneEnds) {
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    chain_engine_double::Session engine(home.dir.path() / "engine");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    Origin origin;
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    {
        auto env = home.env();
        env["XDG_DATA_DIRS"] = (home.dir.path() / "no-schemas").string(); // the proxy in the program's own file
        Harness harness(env);
        Requests r(harness);
        const std::string first = connect_with_the_chain(r, core);
        ASSERT_FALSE(first.empty());
        const auto proxy = [&] {
            return testing_support::http_proxy_named(read_text(home.app_dir / "internet-settings.json"));
        };
        ASSERT_TRUE(eventually([&] { return proxy() == first; }));
        using testing_support::WayIn;
        testing_support::SquatWatch squatters(
            {}, std::vector<WayIn>(4, WayIn{"desktop's proxy", WayIn::Speaks::http_proxy, proxy}));
        const auto sent = [&] { return squatters.requests("desktop's proxy"); };
        ASSERT_TRUE(eventually([&] { return sent() >= 4; }));
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            const std::string before = r.ok("chain_status")["address"].get<std::string>();
            squatters.watch(port_of(before));
            auto settings = chain_settings(true, "Alpha");
            if (round % 2 == 0) {
                // An exit pick: made on the running engine, then applied.
                EXPECT_EQ(r.ok("chain_select", {{"node", "Alpha"}}), Json(nullptr));
            } else {
                // An Apply of changed pasted configs.
                settings["manual"] = "ss://x@h:1#Alpha\nss://x@h:1#Gamma" + std::to_string(round);
            }
            EXPECT_EQ(r.ok("set_chain", {{"settings", settings}}), Json(true));
            const std::string after = r.ok("chain_status")["address"].get<std::string>();
            EXPECT_NE(after, before);
            EXPECT_TRUE(eventually([&] { return proxy() == after; }));
        }
        const int before_the_end = sent();
        ASSERT_TRUE(eventually([&] { return sent() >= before_the_end + 4; }));
        squatters.stop();
        EXPECT_EQ(squatters.reached(), std::vector<std::string>{});
        EXPECT_EQ(curl_through(proxy()), "from origin");
        r.ok("stop_core");
    }
    for (int pid : engine.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Before, a retry that gave the core a new port (socksAddress on port 0) left
// the engine dialling the old one while the status said "connected".
TEST(HarnessChain, ACoreRetriedOnANewPortHasTheEngineInFrontOfItBeforeConnectedShows) {
    UserHome home;
    const auto go_on = home.dir.path() / "end-the-first-core";
    velcor_double::Session velcor(home.dir.path() / "velcor");
    velcor.set_script(
        "[connect #1]\nlisten\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\n"
        "wait-file " +
        go_on.string() + "\nexit 1\n");
    chain_engine_double::Session engine(home.dir.path() / "engine");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    Origin origin;
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    {
        Harness harness(home.env());
        Requests r(harness);
        const std::string listener = connect_with_the_chain(r, core);
        ASSERT_FALSE(listener.empty());
        const std::string first_port = r.ok("core_status")["socksAddress"].get<std::string>();
        ASSERT_EQ(engine.runs().size(), 1u);

        std::ofstream(go_on) << ""; // the first core ends; the retry binds another port
        Json status;
        ASSERT_TRUE(eventually(
            [&] {
                status = r.ok("core_status");
                return status.value("state", "") == "connected" && status["socksAddress"] != first_port;
            },
            std::chrono::seconds(60)));
        // Already when "connected" shows: a new engine, on the port the
        // system proxy points at, dialling the new listener.
        EXPECT_EQ(engine.runs().size(), 2u);
        // The profile names port 0, so the new engine may listen elsewhere:
        // the system proxy follows it.
        const std::string now_listening = r.ok("chain_status")["address"].get<std::string>();
        bool proxy_follows = false;
        for (const auto& e : r.ok("core_logs"))
            proxy_follows =
                proxy_follows || e.value("message", "") == "system proxy set to the chain at " + now_listening;
        EXPECT_TRUE(proxy_follows) << r.ok("core_logs").dump();
        const std::string port = status["socksAddress"].get<std::string>().substr(10);
        EXPECT_NE(read_text(home.app_dir / "chain" / "config.yaml").find("server: 127.0.0.1, port: " + port + ","),
                  std::string::npos);
        EXPECT_EQ(curl_through(now_listening), "from origin");
        r.ok("stop_core");
    }
    for (int pid : engine.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

// Before, a killed engine left the status "connected", chain_status running
// and the system proxy on its dead port.
// After the engine's end: "reconnecting", the message saying `said`, then
// "connected" on a core other than `first_core`, with a new engine in front.
void comes_back_after_the_engine_ended(Requests& r, const Json& first_core, const std::string& said) {
    ASSERT_TRUE(eventually([&] {
        const auto s = r.ok("core_status");
        return s.value("state", "") == "reconnecting" && s.value("statusMessage", "").find(said) != std::string::npos;
    })) << r.ok("core_status").dump();
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = r.ok("core_status");
            return s.value("state", "") == "connected" && s["pid"] != first_core &&
                   r.ok("chain_status").value("running", false);
        },
        std::chrono::seconds(60)))
        << r.ok("core_status").dump();
}

TEST(HarnessChain, AKilledEngineFailsTheConnectionWhichComesBackWithANewOne) {
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    chain_engine_double::Session engine(home.dir.path() / "engine");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    Origin origin;
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    {
        Harness harness(home.env());
        Requests r(harness);
        const std::string listener = connect_with_the_chain(r, core);
        ASSERT_FALSE(listener.empty());
        ASSERT_EQ(engine.runs().size(), 1u);
        const auto first_core = r.ok("core_status")["pid"];
        ASSERT_EQ(::kill(engine.runs().back(), SIGKILL), 0);

        comes_back_after_the_engine_ended(r, first_core, "The chain engine exited with signal: 9 (SIGKILL)");
        if (HasFatalFailure()) return;
        EXPECT_EQ(engine.runs().size(), 2u);
        const auto address = r.ok("chain_status")["address"].get<std::string>();
        EXPECT_EQ(curl_through(address), "from origin");
        r.ok("stop_core");
    }
    for (int pid : engine.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

// The name the system knows a running process by (its executable's file name).
std::string process_name(int pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// Before, the full tunnel's rules named velcor.exe and
// psiphon-tunnel-core.exe, which no process here is: the carriers' own
// traffic would have looped back into the tunnel.
TEST(HarnessChain, UnderTheFullTunnelEveryCarrierTheProgramRunsLeavesDirectly) {
    UserHome home;
    std::filesystem::create_directories(home.app_dir / "identity");
    std::ofstream(home.app_dir / "identity" / "velcor.toml") << "device_id = \"double-device\"\n";
    velcor_double::Session velcor(home.dir.path() / "velcor");
    psiphon_double::Session psiphon(home.dir.path() / "psiphon");
    chain_engine_double::Session engine(home.dir.path() / "engine", {{"tun", true}});
    // A core named as builds ship it, and Psiphon through a link to the double.
    const auto core = velcor_double::place(home.dir.path() / "bin", "velcor-2.3.0-linux-amd64");
    const auto resources = home.dir.path() / "resources";
    psiphon_double::install(resources);
    const auto link = home.dir.path() / "psiphon-bin" / "psiphon-tunnel-core";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(psiphon_double::binary(), link);
    auto env = home.env();
    env["CORBELLANE_PSIPHON_PATH"] = link.string();
    {
        Harness harness(env, {"--resource-dir", resources.string()});
        Requests r(harness);
        ASSERT_EQ(r.ok("full_tunnel_is_permitted"), Json(true)) << "this test runs where the device may be made";
        auto started = r.ok("start_core", {{"profile",
                                            {{"corePath", core.string()},
                                             {"socksAddress", "127.0.0.1:0"},
                                             {"carriers", {{"first", "psiphon"}, {"second", "velcor"}}},
                                             {"fullTunnel", true}}}});
        ASSERT_EQ(started.value("state", ""), "connected") << started.dump();

        std::set<std::string> programs; // of the processes the program started that still run
        auto add = [&](int pid) {
            if (auto name = process_name(pid); !name.empty()) programs.insert(name);
        };
        for (const auto& rec : velcor.records())
            if (rec.value("mode", "") == "connect") add(rec["pid"].get<int>());
        for (const auto& rec : psiphon.records()) add(rec["pid"].get<int>());
        ASSERT_EQ(programs, (std::set<std::string>{"velcor-2.3.0-linux-amd64", "psiphon-double"}));

        // Each goes direct before any rule sends traffic into the tunnel.
        const std::string config = read_text(home.app_dir / "chain" / "config.yaml");
        std::istringstream rules(config.substr(config.find("\nrules:\n") + 8));
        std::set<std::string> direct;
        for (std::string line; std::getline(rules, line) && line.rfind("  - ", 0) == 0;) {
            const std::string rule = line.substr(4);
            const bool goes_direct =
                rule.ends_with(",DIRECT") || rule.ends_with(",DIRECT,no-resolve") || rule.ends_with(",REJECT");
            if (!goes_direct) break;
            if (rule.rfind("PROCESS-NAME,", 0) == 0) direct.insert(rule.substr(13, rule.size() - 13 - 7));
        }
        for (const auto& p : programs) EXPECT_TRUE(direct.count(p)) << p << " is not let out directly:\n" << config;
        r.ok("stop_core");
    }
}

// What the full tunnel's permission needs of a test: a user's folders owned
// by nobody, a pkexec of the test's own (tests/support/fake-pkexec) whose
// prompt ends as the mode file says, the harness run as that user, and an
// installation of root's (the harness's resource folder) whose launcher runs
// the engine double placed in its binaries folder, the one engine it takes.
struct PermissionRig {
    UserHome home{kNobody};
    TempDir installed;
    std::filesystem::path notes = home.dir.path() / "notes";
    std::filesystem::path mode_file = notes / "pkexec-mode";
    std::filesystem::path pkexec_record = notes / "pkexec-record";
    std::filesystem::path launcher = installed.path() / "libexec" / "corbellane" / "corbellane-tunnel-launcher";
    std::filesystem::path engine = installed.path() / "binaries" / "mihomo";
    std::filesystem::path pkexec = std::filesystem::path(CORBELLANE_SOURCE_DIR) / "tests" / "support" / "fake-pkexec";

    PermissionRig() {
        std::filesystem::create_directories(notes);
        EXPECT_EQ(::chown(notes.c_str(), kNobody, kNobody), 0);
        std::filesystem::permissions(installed.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(launcher.parent_path());
        std::filesystem::copy_file(
            std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "libexec" / "corbellane" / "corbellane-tunnel-launcher",
            launcher);
        chain_engine_double::place(engine.parent_path());
        set_mode("refuse");
    }
    void set_mode(const std::string& mode) { std::ofstream(mode_file, std::ios::trunc) << mode << "\n"; }
    // Added to the harness's environment.
    std::map<std::string, std::string> extra_env;
    std::unique_ptr<Harness> harness(const std::optional<std::filesystem::path>& pkexec_path = std::nullopt) {
        auto env = home.env();
        for (const auto& [k, v] : extra_env) env[k] = v;
        env["FAKE_PKEXEC_MODE_FILE"] = mode_file.string();
        env["FAKE_PKEXEC_RECORD"] = pkexec_record.string();
        return std::make_unique<Harness>(
            env,
            std::vector<std::string>{"--pkexec", pkexec_path.value_or(pkexec).string(), "--tunnel-launcher",
                                     launcher.string(), "--resource-dir", installed.path().string()},
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--inh-caps=-all", "--bounding-set=-all", "--"});
    }
    // A connection through the Velcor double's core, placed in the user's folder.
    void connect(Requests& r) {
        const auto core = velcor_double::place(home.dir.path() / "bin");
        ASSERT_EQ(::chown(core.c_str(), kNobody, kNobody), 0);
        r.ok("start_core", {{"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}}}});
        ASSERT_TRUE(eventually([&] { return r.ok("core_status").value("state", "") == "connected"; },
                               std::chrono::seconds(60)));
    }
    std::vector<std::string> pkexec_notes() const {
        std::vector<std::string> lines;
        std::ifstream in(pkexec_record);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The doubles' sessions, for a prompt that grants the permission; the
    // engine's runs go to the one answered.
    std::optional<velcor_double::Session> velcor;
    std::optional<chain_engine_double::Session> engine_session;
    chain_engine_double::Session& granted(const nlohmann::json& engine_script) {
        set_mode("grant");
        velcor.emplace(home.dir.path() / "velcor");
        // The user's cores count their runs there.
        EXPECT_EQ(::chown((home.dir.path() / "velcor").c_str(), kNobody, kNobody), 0);
        engine_session.emplace(notes / "engine", engine_script);
        EXPECT_EQ(::chown((notes / "engine").c_str(), kNobody, kNobody), 0);
        return *engine_session;
    }
    // A harness whose connection through the core has the permission
    // granted and the full tunnel on, its one engine run by the launcher
    // (`launcher_process`), after granted().
    std::unique_ptr<Harness> with_full_tunnel;
    std::optional<Requests> asking;
    int launcher_process = -1;
    Requests& run_the_full_tunnel() {
        with_full_tunnel = harness();
        Requests& r = asking.emplace(*with_full_tunnel);
        connect(r);
        EXPECT_EQ(r.ok("restart_as_administrator"), Json(nullptr));
        EXPECT_EQ(r.ok("set_full_tunnel", {{"enabled", true}}), Json(true));
        EXPECT_EQ(engine_session->runs().size(), 1u);
        launcher_process = launcher_pid();
        return r;
    }
    // The process id of the pkexec asked last, which a grant makes the launcher.
    int launcher_pid() const {
        int pid = -1;
        for (const auto& line : pkexec_notes())
            if (line.rfind("asked ", 0) == 0) pid = std::stoi(line.substr(6));
        return pid;
    }
};

std::string status_field(const std::filesystem::path& proc_status, const std::string& key) {
    std::ifstream in(proc_status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

int parent_of(int pid) {
    const auto text = status_field("/proc/" + std::to_string(pid) + "/status", "PPid");
    return text.empty() ? -1 : std::stoi(text);
}

TEST(HarnessChain, AnOrdinaryUserIsRefusedTheFullTunnelAndADeclinedOrFailedPromptChangesNothing) {
    PermissionRig rig;
    velcor_double::Session velcor(rig.home.dir.path() / "velcor");
    const auto core = velcor_double::place(rig.home.dir.path() / "bin");
    ASSERT_EQ(::chown(core.c_str(), kNobody, kNobody), 0);
    {
        auto harness = rig.harness();
        Requests r(*harness);
        EXPECT_EQ(r.ok("full_tunnel_is_permitted"), Json(false));
        r.ok("start_core", {{"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}}}});
        ASSERT_TRUE(eventually([&] { return r.ok("core_status").value("state", "") == "connected"; },
                               std::chrono::seconds(60)));
        const auto pid = r.ok("core_status")["pid"];
        EXPECT_EQ(r.error_and_kind("set_full_tunnel", {{"enabled", true}}),
                  std::make_pair(std::string("needs-administrator"), std::string("needs_administrator")));
        EXPECT_EQ(r.ok("chain_status")["running"], Json(false));

        struct Prompt {
            const char* mode;
            std::string answer;
            // The kind the page tells a refusal by, whatever the words.
            std::string kind;
        };
        const Prompt prompts[] = {
            // The user looks at the dialog for 2 s and dismisses it (exit 126).
            {"refuse", "permission was refused", "permission_refused"},
            // The agent answers no (exit 127), as a text agent does for Ctrl+C.
            {"deny", "permission was refused", "permission_refused"},
            {"no-agent",
             "could not get the permission for the full tunnel (no authentication agent is running that could ask "
             "you; log in to a desktop session and try again)",
             ""},
            // polkit cannot be asked (exit 127).
            {"fail",
             "could not get the permission for the full tunnel (fake-pkexec ended with exit code: 127: Error checking "
             "for authorization com.ostrelmark.corbellane.full-tunnel: Could not connect: No such file or "
             "directory)",
             ""},
        };
        for (const auto& prompt : prompts) {
            SCOPED_TRACE(prompt.mode);
            rig.set_mode(prompt.mode);
            std::filesystem::remove(rig.pkexec_record);
            EXPECT_EQ(r.error_and_kind("restart_as_administrator"), std::make_pair(prompt.answer, prompt.kind));
            // Answered once pkexec had ended, never before.
            const auto notes = rig.pkexec_notes();
            ASSERT_EQ(notes.size(), 2u);
            // For the installed engine, whatever CORBELLANE_MIHOMO_PATH says.
            EXPECT_EQ(notes[0], "asked " + std::to_string(rig.launcher_pid()) + " " + rig.launcher.string() + " " +
                                    rig.engine.string() + " " + (rig.home.app_dir / "chain").string());
            EXPECT_EQ(notes[1], "ended");
            // Nothing was stopped, and the program goes on.
            const auto status = r.ok("core_status");
            EXPECT_EQ(status.value("state", ""), "connected");
            EXPECT_EQ(status["pid"], pid);
            EXPECT_EQ(r.ok("full_tunnel_is_permitted"), Json(false));
            EXPECT_EQ(r.error_and_kind("set_full_tunnel", {{"enabled", true}}),
                      std::make_pair(std::string("needs-administrator"), std::string("needs_administrator")));
        }
        r.ok("stop_core");
    }
    // A pkexec that cannot be started at all.
    auto harness = rig.harness(rig.home.dir.path() / "no-such-folder" / "pkexec");
    Requests r(*harness);
    EXPECT_EQ(r.error("restart_as_administrator"),
              "could not get the permission for the full tunnel (could not start " +
                  (rig.home.dir.path() / "no-such-folder" / "pkexec").string() + ": No such file or directory)");
    EXPECT_EQ(r.ok("full_tunnel_is_permitted"), Json(false));
    EXPECT_EQ(r.ok("core_status").value("state", ""), "idle");
}

TEST(HarnessChain, AGrantedPromptRunsTheFullTunnelsEngineThroughTheLauncherAsTheUserAndItEndsWithTheProgram) {
    PermissionRig rig;
    rig.set_mode("grant");
    velcor_double::Session velcor(rig.home.dir.path() / "velcor");
    chain_engine_double::Session engine(rig.notes / "engine",
                                        {{"tun", true}, {"log", {"level=warning msg=\"the device is up\""}}});
    ASSERT_EQ(::chown((rig.notes / "engine").c_str(), kNobody, kNobody), 0);
    const auto core = velcor_double::place(rig.home.dir.path() / "bin");
    ASSERT_EQ(::chown(core.c_str(), kNobody, kNobody), 0);
    const auto folder = rig.home.app_dir / "chain";

    auto harness = rig.harness();
    Requests r(*harness);
    r.ok("start_core", {{"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}}}});
    ASSERT_TRUE(
        eventually([&] { return r.ok("core_status").value("state", "") == "connected"; }, std::chrono::seconds(60)));
    const auto core_pid = r.ok("core_status")["pid"];
    EXPECT_EQ(r.error_and_kind("set_full_tunnel", {{"enabled", true}}),
              std::make_pair(std::string("needs-administrator"), std::string("needs_administrator")));

    EXPECT_EQ(r.ok("restart_as_administrator"), Json(nullptr));
    const int launcher = rig.launcher_pid();
    ASSERT_GT(launcher, 0);
    EXPECT_TRUE(chain_engine_double::process_alive(launcher));
    EXPECT_EQ(r.ok("full_tunnel_is_permitted"), Json(true));
    // The program went on: the same connection, now with the full tunnel.
    EXPECT_EQ(r.ok("core_status")["pid"], core_pid);
    EXPECT_EQ(r.ok("set_full_tunnel", {{"enabled", true}}), Json(true));
    EXPECT_EQ(r.ok("chain_status")["running"], Json(true));
    ASSERT_EQ(engine.runs().size(), 1u);
    const int first = engine.runs().front();
    // Run by the launcher (below its keeper, which ends all the engine
    // starts with it), as the user, on the user's own chain folder.
    EXPECT_EQ(parent_of(parent_of(first)), launcher);
    EXPECT_EQ(status_field("/proc/" + std::to_string(first) + "/status", "Uid").substr(0, 7), "\t65534\t");
    for (const auto& rec : engine.records()) {
        if (rec.contains("run")) {
            EXPECT_EQ(rec["args"], Json::array({"-f", (folder / "config.yaml").string(), "-d", folder.string()}));
        }
    }
    // Its output reaches the program's log through the launcher.
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : r.ok("core_logs"))
            if (e.value("stream", "") == "chain" && e.value("level", "") == "warn" &&
                e.value("message", "").find("the device is up") != std::string::npos)
                return true;
        return false;
    })) << r.ok("core_logs").dump();

    // Off and on again: the same permission, no second prompt.
    EXPECT_EQ(r.ok("set_full_tunnel", {{"enabled", false}}), Json(false));
    EXPECT_FALSE(chain_engine_double::process_alive(first));
    EXPECT_EQ(r.ok("set_full_tunnel", {{"enabled", true}}), Json(true));
    ASSERT_EQ(engine.runs().size(), 2u);
    EXPECT_EQ(parent_of(parent_of(engine.runs().back())), launcher);
    EXPECT_EQ(r.ok("restart_as_administrator"), Json(nullptr));
    int asked = 0;
    for (const auto& line : rig.pkexec_notes()) asked += line.rfind("asked ", 0) == 0;
    EXPECT_EQ(asked, 1);

    // Closing the program leaves neither the engine nor the launcher.
    EXPECT_EQ(harness->finish(), 0);
    for (int pid : engine.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
    EXPECT_TRUE(eventually([&] { return !chain_engine_double::process_alive(launcher); }));
}

TEST(HarnessChain, ADeviceThatDoesNotComeUpAfterTheGrantIsToldInTheEnginesWordsAndLogged) {
    PermissionRig rig;
    rig.set_mode("grant");
    velcor_double::Session velcor(rig.home.dir.path() / "velcor");
    const std::string said =
        "level=error msg=\"Start TUN listening error: configure tun interface: operation not permitted\"";
    chain_engine_double::Session engine(rig.notes / "engine", {{"tun", false}, {"log", {said}}});
    ASSERT_EQ(::chown((rig.notes / "engine").c_str(), kNobody, kNobody), 0);
    auto harness = rig.harness();
    Requests r(*harness);
    rig.connect(r);
    if (HasFatalFailure()) return;
    EXPECT_EQ(r.ok("restart_as_administrator"), Json(nullptr));
    // Not the permission, which was given, but what the engine said.
    const std::string why =
        "the full-tunnel device did not come up, though the permission for the full tunnel was "
        "given: the chain engine said " +
        said;
    EXPECT_EQ(r.error("set_full_tunnel", {{"enabled", true}}), why);
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : r.ok("core_logs"))
            if (e.value("stream", "") == "supervisor" && e.value("level", "") == "error" &&
                e.value("message", "") == why)
                return true;
        return false;
    })) << r.ok("core_logs").dump();
    // The connection goes on as it went.
    EXPECT_EQ(r.ok("core_status").value("state", ""), "connected");
    EXPECT_EQ(r.ok("full_tunnel_is_permitted"), Json(true));
}

TEST(HarnessChain, AProgramThatDiesLeavesNeitherTheFullTunnelsEngineNorItsLauncher) {
    PermissionRig rig;
    auto& engine = rig.granted({{"tun", true}});
    rig.run_the_full_tunnel();
    if (HasFailure()) return;
    rig.with_full_tunnel->kill_hard();
    EXPECT_TRUE(eventually([&] { return !chain_engine_double::process_alive(rig.launcher_process); }));
    EXPECT_TRUE(eventually([&] { return !chain_engine_double::process_alive(engine.runs().front()); }));
}

// Before, nothing watched the engine the tunnel launcher runs: killed, it
// left the connection "connected" in front of a device that was gone.
TEST(HarnessChain, AKilledFullTunnelEngineFailsTheConnectionWhichComesBackThroughTheLauncher) {
    PermissionRig rig;
    auto& engine = rig.granted({{"tun", true}});
    Requests& r = rig.run_the_full_tunnel();
    if (HasFailure()) return;
    const auto first_core = r.ok("core_status")["pid"];
    ASSERT_EQ(::kill(engine.runs().front(), SIGKILL), 0);

    comes_back_after_the_engine_ended(r, first_core, "The chain engine exited with signal: 9");
    if (HasFatalFailure()) return;
    // The new engine runs through the launcher too.
    ASSERT_EQ(engine.runs().size(), 2u);
    EXPECT_EQ(parent_of(parent_of(engine.runs().back())), rig.launcher_process);
    r.ok("stop_core");
    for (int pid : engine.runs()) EXPECT_TRUE(eventually([&] { return !chain_engine_double::process_alive(pid); }));
}

// The port a "host:port" text names, or 0.
std::uint16_t port_of(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
}

// Under the full tunnel, with the kill switch and the system proxy on, a dead
// core is held by the engine, which keeps its device and its port and turns
// everything away: a process that takes the core's port is sent nothing, and
// the desktop's proxy answers with the blocked page.
TEST(HarnessChain, DuringAFullTunnelHoldNoProcessOnTheCoresPortIsSentAByte) {
    PermissionRig rig;
    rig.extra_env["XDG_DATA_DIRS"] = (rig.home.dir.path() / "no-schemas").string();
    auto& engine = rig.granted({{"tun", true}});
    // The first core connects; those the hold retries never listen.
    rig.velcor->set_script(
        "[connect #1]\nlisten\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\nhang\n"
        "[connect]\nhang\n");
    const auto core = velcor_double::place(rig.home.dir.path() / "bin");
    ASSERT_EQ(::chown(core.c_str(), kNobody, kNobody), 0);
    auto harness = rig.harness();
    Requests r(*harness);
    EXPECT_EQ(r.ok("restart_as_administrator"), Json(nullptr));
    r.ok("start_core", {{"profile",
                         {{"corePath", core.string()},
                          {"socksAddress", "127.0.0.1:0"},
                          {"systemProxy", true},
                          {"killSwitch", true},
                          {"autoReconnect", false},
                          {"fullTunnel", true}}}});
    ASSERT_TRUE(eventually(
        [&] {
            return r.ok("core_status").value("state", "") == "connected" &&
                   r.ok("chain_status").value("running", false);
        },
        std::chrono::seconds(60)))
        << r.ok("core_status").dump();
    const std::string mixed = r.ok("chain_status")["address"].get<std::string>();
    const auto settings = [&] { return read_text(rig.home.app_dir / "internet-settings.json"); };
    ASSERT_TRUE(eventually([&] { return testing_support::http_proxy_named(settings()) != ""; })) << settings();
    std::uint16_t core_port = 0;
    for (const auto& e : r.ok("core_logs"))
        if (const std::string m = e.value("message", ""); m.find("socks5 listening on ") != std::string::npos)
            core_port = port_of(m);
    ASSERT_NE(core_port, 0);
    ASSERT_EQ(engine.runs().size(), 1u);

    ASSERT_EQ(::kill(r.ok("core_status")["pid"].get<int>(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return r.ok("core_status").value("blocking", false); })) << r.ok("core_status").dump();
    const std::string held = testing_support::http_proxy_named(settings());
    ASSERT_FALSE(held.empty()) << settings();
    EXPECT_NE(held, mixed);
    // An application under the device reaches the engine's listener: it is
    // turned away, and so is one that uses the desktop's proxy.
    const auto watch = watch_hold(
        {port_of(mixed), core_port},
        [&] {
            const std::string through_engine = curl_through(mixed);
            return through_engine.empty() ? curl_through(held) : "the engine carried " + through_engine;
        },
        "Blocked by Corbellane");
    EXPECT_EQ(watch.unblocked, std::vector<std::string>{});
    // The program keeps the core's port for the next core, the engine its own.
    EXPECT_FALSE(watch.squatters.count(core_port));
    EXPECT_FALSE(watch.squatters.count(port_of(mixed)));
    EXPECT_EQ(watch.reached(), std::vector<std::string>{});
    // The same engine all along: its device never went down.
    EXPECT_EQ(engine.runs().size(), 1u);
    EXPECT_TRUE(chain_engine_double::process_alive(engine.runs().front()));
    EXPECT_TRUE(r.ok("core_status").value("blocking", false));
    r.ok("stop_core");
}

} // namespace
