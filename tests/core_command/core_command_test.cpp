#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "core_command/fake_network_adapters.hpp"
#include "core_supervisor/core_command.hpp"
#include "core_supervisor/core_locator.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "support/fake_app.hpp"
#include "tls_options/tls_options.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing_support::FakeNetworkAdapters;

// The connection run the double records when started from `launch`.
nlohmann::ordered_json run_in_double(const platform::ProcessSpec& launch, velcor_double::Session& session) {
    session.set_script("[connect]\nexit 0\n");
    auto child = platform::spawn(launch);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    if (!child.ok()) return {};
    auto status = (*child)->wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(status && status->success());
    auto records = session.records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? nlohmann::ordered_json{} : records.back();
}

class CoreCommand : public ::testing::Test {
protected:
    void SetUp() override {
        core_ = velcor_double::place(app_.root() / "bin");
        identity_ = (app_.paths().app_dir / "identity" / "velcor.toml").string();
    }
    platform::ProcessSpec build(const CoreProfile& p) {
        auto launch = core_supervisor::build_core_command(app_, p, core_, FakeNetworkAdapters());
        EXPECT_TRUE(launch.ok()) << (launch.ok() ? "" : launch.error());
        return launch.ok() ? *launch : platform::ProcessSpec{};
    }
    testing_support::FakeApp app_;
    std::filesystem::path core_;
    std::string identity_;
};

// The built-in profile, exactly as the core receives it.
TEST_F(CoreCommand, TheBuiltInProfileReachesTheCoreAsItsGoldenLine) {
    ::setenv(std::string(core_supervisor::kCoreLogFilterVariable).c_str(), "trace", 1);
    ::setenv("VELCOR_ECH", "left over from the user's shell", 1);
    ::setenv("VELCOR_TEAM", "from the environment", 1);
    ::setenv("CORBELLANE_UNRELATED", "kept", 1);
    velcor_double::Session session(app_.root() / "double");

    CoreProfile p;
    auto launch = build(p);
    Args expected = {"--masque",
                     "--scan",
                     "balanced",
                     "--ip",
                     "both",
                     "--bind",
                     "127.0.0.1:1819",
                     "--validate-secs",
                     "10",
                     "--startup-secs",
                     "30",
                     "--reconnect-secs",
                     "2",
                     "--dns",
                     "1.1.1.1,1.0.0.1",
                     "--noize",
                     "balanced",
                     "--log-level",
                     "info",
                     "--config",
                     identity_,
                     "--keepalive",
                     "25",
                     "--h2",
                     "--quick-reconnect",
                     "--fragment",
                     "--fragment-size",
                     "16-32",
                     "--fragment-delay",
                     "2-10"};
    auto tls = core_tls_args(p);
    expected.insert(expected.end(), tls.begin(), tls.end());
    EXPECT_EQ(launch.args, expected);
    EXPECT_TRUE(std::filesystem::is_directory(app_.paths().app_dir / "identity"));

    auto run = run_in_double(launch, session);
    EXPECT_EQ(run["args"].get<Args>(), expected);
    EXPECT_EQ(run["cwd"], app_.paths().app_dir.string());
    const auto& env = run["env"];
    EXPECT_EQ(env.value("VELCOR_ROUTE_SNIFF", ""), "1");
    EXPECT_EQ(env.value("VELCOR_REPROVISION", ""), "1");
    EXPECT_EQ(env.value("VELCOR_NETWORK_KEY", ""), "unknown");
    EXPECT_FALSE(env.contains(std::string(core_supervisor::kCoreLogFilterVariable)));
    for (auto name : kTlsEnvVars) EXPECT_FALSE(env.contains(std::string(name))) << name;
    // A credential the profile does not set is neither set nor removed.
    EXPECT_EQ(env.value("VELCOR_TEAM", ""), "from the environment");
    EXPECT_EQ(env.value("CORBELLANE_UNRELATED", ""), "kept");
    for (auto name : {"VELCOR_ACCESS_CLIENT_ID", "VELCOR_ACCESS_CLIENT_SECRET", "VELCOR_ACCESS_EMAIL",
                      "VELCOR_ACCESS_TOKEN", "VELCOR_UPSTREAM"})
        EXPECT_FALSE(env.contains(name)) << name;

    for (auto name : {"VELCOR_ECH", "VELCOR_TEAM", "CORBELLANE_UNRELATED"}) ::unsetenv(name);
    ::unsetenv(std::string(core_supervisor::kCoreLogFilterVariable).c_str());
}

// Every flag, each from its own field; a case names the arguments that must
// appear together (in order) and flags that must not appear at all.
TEST_F(CoreCommand, EachFieldShapesItsOwnArguments) {
    struct Case {
        const char* name;
        std::function<void(CoreProfile&)> change;
        Args together;
        Args absent;
    };
    const std::vector<Case> cases = {
        {"wom", [](CoreProfile& p) { p.protocol = "wom"; }, {"--wg-over-masque", "--scan"}, {"--wom"}},
        {"mim is MASQUE family", [](CoreProfile& p) { p.protocol = "mim"; }, {"--mim"}, {}},
        {"mim keeps --h2 and fragments",
         [](CoreProfile& p) { p.protocol = "mim"; },
         {"--h2", "--quick-reconnect", "--fragment"},
         {}},
        {"wg is not MASQUE", [](CoreProfile& p) { p.protocol = "wg"; }, {"--wg"}, {"--h2", "--fragment"}},
        {"h3: no --h2, no fragments", [](CoreProfile& p) { p.masqueTransport = "h3"; }, {}, {"--h2", "--fragment"}},
        {"fragments off",
         [](CoreProfile& p) { p.fragmentClientHello = false; },
         {"--h2"},
         {"--fragment", "--fragment-size"}},
        {"scan mode, family, bind",
         [](CoreProfile& p) {
             p.scanMode = "turbo";
             p.ipFamily = "v4";
             p.socksAddress = "127.0.0.1:0";
         },
         {"--scan", "turbo", "--ip", "v4", "--bind", "127.0.0.1:0"},
         {}},
        {"numbers in decimal",
         [](CoreProfile& p) {
             p.validateSecs = 7;
             p.startupSecs = 300;
             p.reconnectSecs = 0;
         },
         {"--validate-secs", "7", "--startup-secs", "300", "--reconnect-secs", "0"},
         {}},
        {"empty dns list", [](CoreProfile& p) { p.dns.clear(); }, {"--dns", "", "--noize"}, {}},
        {"warn is passed as info", [](CoreProfile& p) { p.logLevel = "warn"; }, {"--log-level", "info"}, {}},
        {"DEBUG in capitals is info", [](CoreProfile& p) { p.logLevel = "DEBUG"; }, {"--log-level", "info"}, {}},
        {"trace", [](CoreProfile& p) { p.logLevel = "trace"; }, {"--log-level", "trace"}, {}},
        {"keepalive 0", [](CoreProfile& p) { p.keepaliveSecs = 0; }, {}, {"--keepalive"}},
        {"data check off",
         [](CoreProfile& p) { p.dataCheck = false; },
         {"--h2", "--no-data-check", "--quick-reconnect"},
         {}},
        {"quick reconnect off",
         [](CoreProfile& p) { p.quickReconnect = false; },
         {"--no-quick-reconnect"},
         {"--quick-reconnect"}},
        {"profile retry off",
         [](CoreProfile& p) { p.profileRetry = false; },
         {"--fragment-delay", "2-10", "--no-profile-retry"},
         {}},
        {"custom peer, trimmed",
         [](CoreProfile& p) {
             p.endpointMode = "custom-only";
             p.peer = " 162.159.192.1:443 ";
         },
         {"--peer", "162.159.192.1:443"},
         {}},
        {"automatic ignores the peer", [](CoreProfile& p) { p.peer = "162.159.192.1:443"; }, {}, {"--peer"}},
        {"blank peer",
         [](CoreProfile& p) {
             p.endpointMode = "custom-only";
             p.peer = "  ";
         },
         {},
         {"--peer"}},
        {"wg and h2 peers",
         [](CoreProfile& p) {
             p.wgPeer = " 1.2.3.4:2408 ";
             p.h2Peer = "5.6.7.8:443";
         },
         {"--wg-peer", "1.2.3.4:2408", "--h2-peer", "5.6.7.8:443"},
         {}},
        {"perf", [](CoreProfile& p) { p.performanceProfile = "throughput"; }, {"--perf", "throughput"}, {}},
        {"perf auto",
         [](CoreProfile&) {},
         {},
         {"--perf", "--route-block", "--route-direct", "--routes", "--gateway", "--no-data-check",
          "--no-profile-retry"}},
        {"route rules as stored",
         [](CoreProfile& p) {
             p.routeBlock = " ads.example ";
             p.routeDirect = "10.0.0.0/8";
         },
         {"--route-block", " ads.example ", "--route-direct", "10.0.0.0/8"},
         {}},
        {"blank route rules",
         [](CoreProfile& p) {
             p.routeBlock = "  ";
             p.routeDirect = "\t";
         },
         {},
         {"--route-block", "--route-direct"}},
        {"routes file trimmed",
         [](CoreProfile& p) { p.routesFile = "  /r/my routes.txt "; },
         {"--routes", "/r/my routes.txt"},
         {}},
        {"blank routes file", [](CoreProfile& p) { p.routesFile = " "; }, {}, {"--routes"}},
        {"gateway last",
         [](CoreProfile& p) {
             p.gateway = true;
             p.routesFile = "/r.txt";
         },
         {"--routes", "/r.txt", "--gateway"},
         {}},
    };
    for (const auto& c : cases) {
        CoreProfile p;
        c.change(p);
        auto args = build(p).args;
        auto found = std::search(args.begin(), args.end(), c.together.begin(), c.together.end());
        EXPECT_NE(found, args.end()) << c.name << ": " << ::testing::PrintToString(args);
        for (const auto& flag : c.absent)
            EXPECT_EQ(std::find(args.begin(), args.end(), flag), args.end()) << c.name << ": " << flag;
        if (!c.together.empty() && c.together.back() == "--gateway") {
            EXPECT_EQ(args.back(), "--gateway");
        }
    }
}

TEST_F(CoreCommand, CredentialsAndSwitchesTravelOnlyInTheEnvironment) {
    velcor_double::Session session(app_.root() / "double");
    CoreProfile p;
    p.team = " my-team ";
    p.accessClientId = "id.access";
    p.accessClientSecret = "s3cret-value";
    p.accessEmail = "  "; // blank: not set
    p.accessToken = "tok-value";
    p.upstreamProxy = " socks5://127.0.0.1:9050 ";
    p.routeSniff = false;
    p.autoReprovision = false;
    auto launch = build(p);
    auto run = run_in_double(launch, session);
    const auto& env = run["env"];
    EXPECT_EQ(env.value("VELCOR_TEAM", ""), "my-team");
    EXPECT_EQ(env.value("VELCOR_ACCESS_CLIENT_ID", ""), "id.access");
    EXPECT_EQ(env.value("VELCOR_ACCESS_CLIENT_SECRET", ""), "s3cret-value");
    EXPECT_FALSE(env.contains("VELCOR_ACCESS_EMAIL"));
    EXPECT_EQ(env.value("VELCOR_ACCESS_TOKEN", ""), "tok-value");
    EXPECT_EQ(env.value("VELCOR_UPSTREAM", ""), "socks5://127.0.0.1:9050");
    EXPECT_EQ(env.value("VELCOR_ROUTE_SNIFF", ""), "0");
    EXPECT_EQ(env.value("VELCOR_REPROVISION", ""), "0");
    for (const auto& a : run["args"].get<Args>())
        for (auto secret : {"s3cret-value", "tok-value", "my-team", "id.access", "127.0.0.1:9050"})
            EXPECT_EQ(a.find(secret), std::string::npos) << a;
}

TEST_F(CoreCommand, BypassingIranSitesHandsTheCoreTheGeneratedRoutesFile) {
    const auto generated = app_.paths().app_dir / "routing" / "generated-routes.txt";
    const auto user = app_.root() / "mine.txt";
    std::ofstream(user) << "[direct]\nmy.example\n";

    CoreProfile p;
    p.bypassIranSites = true;
    p.routesFile = user.string();
    auto args = build(p).args;
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--routes");
    EXPECT_EQ(args.back(), generated.string());
    std::ifstream in(generated);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.substr(content.size() - 11), "my.example\n");

    p.routesFile.reset();
    args = build(p).args;
    EXPECT_EQ(args.back(), generated.string());
    p.routesFile = "  \t "; // blank: no file of the user's, the lists alone
    args = build(p).args;
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), generated.string());

    p.routesFile = (app_.root() / "missing.txt").string();
    std::filesystem::remove(generated);
    auto refused = core_supervisor::build_core_command(app_, p, core_, FakeNetworkAdapters());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("cannot read the routes file " + *p.routesFile + ": ", 0), 0u) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(generated));
}

TEST_F(CoreCommand, AnIdentityFolderThatCannotBeMadeStopsTheBuild) {
    std::ofstream(app_.paths().app_dir / "identity") << "a file in the way";
    auto r = core_supervisor::build_core_command(app_, CoreProfile{}, core_, FakeNetworkAdapters());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("cannot create identity directory: ", 0), 0u) << r.error();
}

TEST_F(CoreCommand, ASideRunFindsTheCoreAndTheIdentityFile) {
    // The device's key as an earlier run left it, readable by others: the
    // folder and the file become the user's alone.
    const fs::path folder = app_.paths().app_dir / "identity";
    fs::create_directories(folder);
    std::ofstream(folder / "velcor.toml") << "private_key = \"k\"\n";
    const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(folder, shared | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(folder / "velcor.toml", shared);
    CoreProfile p;
    p.corePath = core_.string();
    auto found = core_supervisor::identity_config_path(app_, p);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->core, fs::canonical(core_));
    EXPECT_EQ(found->app_dir, app_.paths().app_dir);
    EXPECT_EQ(found->identity_file.string(), identity_);
    EXPECT_TRUE(fs::is_directory(found->identity_file.parent_path()));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "velcor.toml").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    p.corePath = (app_.root() / "nowhere" / "velcor").string();
    EXPECT_FALSE(core_supervisor::identity_config_path(app_, p).ok());
}

TEST(ConnectDeadline, IsTheScanModesBasePlusStartupPlusTwenty) {
    struct Case {
        const char* mode;
        std::uint64_t startup, expected;
    };
    for (auto c :
         {Case{"balanced", 30, 190}, Case{"turbo", 10, 75}, Case{"verified", 0, 88}, Case{"ironclad", 300, 515},
          Case{"stealth", 1, 226}, Case{"thorough", 30, 380}, Case{"Turbo", 10, 170}, Case{"", 0, 160}}) {
        CoreProfile p;
        p.scanMode = c.mode;
        p.startupSecs = c.startup;
        EXPECT_EQ(core_supervisor::connect_deadline_secs(p), c.expected) << c.mode;
    }
}

} // namespace
