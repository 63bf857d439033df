// The system proxy in GNOME's proxy settings, through GIO's keyfile backend
// in a folder of the test's own, read back with the gsettings tool the way
// any other program would see them.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <glib.h>

#include "core_supervisor/supervisor_internal.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"
#include "support/hostile_files.hpp"
#include "support/kill_after_rename.hpp"
#include "support/small_disk.hpp"
#include "system_proxy/proxy_settings_internal.hpp"
#include "system_proxy/system_proxy.hpp"

namespace {

using system_proxy::ProxyTarget;
using testing_support::FakeApp;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The keys the keyfile holds values for, "group/key=value" in order: what the
// user has set, whatever empty groups the backend leaves behind.
std::set<std::string> values_in_keyfile(const std::filesystem::path& keyfile) {
    std::set<std::string> out;
    std::ifstream in(keyfile);
    std::string group;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.front() == '[') group = line;
        else out.insert(group + line);
    }
    return out;
}

// One user's desktop settings: the keyfile GIO keeps under XDG_CONFIG_HOME,
// and the program's own folders beside it.
struct GnomeHome {
    FakeApp app;
    std::filesystem::path config = app.paths().app_dir.parent_path() / "config";
    std::filesystem::path keyfile = config / "glib-2.0" / "settings" / "keyfile";
    std::filesystem::path backup = app.paths().app_dir / "system-proxy-backup.json";
    std::shared_ptr<platform::GnomeProxySettings> gnome = platform::gnome_proxy_settings_in_keyfile(keyfile);
    std::shared_ptr<platform::InternetSettings> file_store =
        platform::file_internet_settings(app.paths().app_dir / "internet-settings.json");

    // gsettings run against this home alone; its output without the line end.
    std::string gsettings(std::vector<std::string> args) const {
        platform::ProcessSpec run{"/usr/bin/gsettings",
                                  std::move(args),
                                  {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config.string()}},
                                  {"GSETTINGS_SCHEMA_DIR"},
                                  {},
                                  true};
        auto out = platform::run_captured(run, std::chrono::seconds(30));
        EXPECT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error());
        std::string text = out.ok() ? out->out : "";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string get(const std::string& schema, const std::string& key) const { return gsettings({"get", schema, key}); }
    void set(const std::string& schema, const std::string& key, const std::string& value) const {
        gsettings({"set", schema, key, value});
    }
    // Every key of the proxy schemas with its value, as a reader sees them.
    std::string everything() const { return gsettings({"list-recursively", "org.gnome.system.proxy"}); }
};

constexpr const char* kRoot = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";
constexpr const char* kHttps = "org.gnome.system.proxy.https";
constexpr const char* kSocks = "org.gnome.system.proxy.socks";

const char* const kGnomeBypass =
    "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', '172.17.0.0/16', '172.18.0.0/16', "
    "'172.19.0.0/16', '172.20.0.0/16', '172.21.0.0/16', '172.22.0.0/16', '172.23.0.0/16', '172.24.0.0/16', "
    "'172.25.0.0/16', '172.26.0.0/16', '172.27.0.0/16', '172.28.0.0/16', '172.29.0.0/16', '172.30.0.0/16', "
    "'172.31.0.0/16', '192.168.0.0/16']";

struct UserSetup {
    const char* what;
    std::vector<std::array<std::string, 3>> values; // schema, key, value as gsettings takes it
};

const UserSetup kUsers[] = {
    {"a manual proxy of the user's",
     {{kRoot, "mode", "'manual'"},
      {kHttp, "host", "'proxy.corp'"},
      {kHttp, "port", "3128"},
      {kHttp, "use-authentication", "true"},
      {kHttp, "authentication-user", "'me'"},
      {kHttps, "host", "'secure.corp'"},
      {kHttps, "port", "3129"},
      {kSocks, "host", "'socks.corp'"},
      {kSocks, "port", "1080"},
      {kRoot, "ignore-hosts", "['*.corp', 'localhost']"},
      {kRoot, "use-same-proxy", "false"}}},
    {"no proxy, nothing ever set", {}},
    {"'none' chosen by the user", {{kRoot, "mode", "'none'"}, {kHttp, "port", "8080"}}},
    {"a PAC address", {{kRoot, "mode", "'auto'"}, {kRoot, "autoconfig-url", "'http://wpad.corp/proxy.pac'"}}},
};

#define SKIP_WITHOUT_SCHEMA(home) \
    if (!(home).gnome) GTEST_SKIP() << "GNOME's proxy schema is not installed"

TEST(GnomeProxy, SetPointsEveryReaderAtTheListenerAndRestorePutsBackExactly) {
    for (const auto& user : kUsers) {
        SCOPED_TRACE(user.what);
        GnomeHome home;
        SKIP_WITHOUT_SCHEMA(home);
        for (const auto& [schema, key, value] : user.values) home.set(schema, key, value);
        const std::string before = home.everything();
        const auto keyfile_before = values_in_keyfile(home.keyfile);
        system_proxy::ProxyStores stores(*home.file_store, home.gnome.get());

        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
        EXPECT_EQ(home.get(kRoot, "mode"), "'manual'");
        EXPECT_EQ(home.get(kHttp, "host"), "'127.0.0.1'");
        EXPECT_EQ(home.get(kHttp, "port"), "4001");
        EXPECT_EQ(home.get(kHttp, "use-authentication"), "false");
        EXPECT_EQ(home.get(kHttps, "host"), "'127.0.0.1'");
        EXPECT_EQ(home.get(kHttps, "port"), "4001");
        EXPECT_EQ(home.get(kSocks, "host"), "''");
        EXPECT_EQ(home.get(kRoot, "ignore-hosts"), kGnomeBypass);
        // A move to another listener keeps the backup of the user's values.
        const std::string saved = read_file(home.backup);
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4002", {}).ok());
        EXPECT_EQ(read_file(home.backup), saved);
        EXPECT_EQ(home.get(kHttps, "port"), "4002");

        auto restored = system_proxy::restore_proxy_backup(home.app.paths(), stores, {});
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(*restored, system_proxy::Restored::previous);
        EXPECT_EQ(home.everything(), before);
        // Keys the user never set are back at their defaults, not set to them.
        EXPECT_EQ(values_in_keyfile(home.keyfile), keyfile_before);
        EXPECT_FALSE(std::filesystem::exists(home.backup));
    }
}

TEST(GnomeProxy, TheBackupIsTheGnomeRecordWithTheRestAsExtraMembers) {
    GnomeHome home;
    SKIP_WITHOUT_SCHEMA(home);
    for (const auto& [schema, key, value] : kUsers[0].values) home.set(schema, key, value);
    system_proxy::ProxyStores stores(*home.file_store, home.gnome.get());
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
    EXPECT_EQ(read_file(home.backup),
              "{\n"
              "  \"platform\": \"gnome\",\n"
              "  \"mode\": \"manual\",\n"
              "  \"host\": \"proxy.corp\",\n"
              "  \"port\": 3128,\n"
              "  \"httpsHost\": \"secure.corp\",\n"
              "  \"httpsPort\": 3129,\n"
              "  \"socksHost\": \"socks.corp\",\n"
              "  \"socksPort\": 1080,\n"
              "  \"ignoreHosts\": [\n"
              "    \"*.corp\",\n"
              "    \"localhost\"\n"
              "  ],\n"
              "  \"autoconfigUrl\": \"\",\n"
              "  \"useSameProxy\": false,\n"
              "  \"httpUseAuthentication\": true,\n"
              "  \"atDefault\": [\n"
              "    \"autoconfig-url\"\n"
              "  ]\n"
              "}");
    // What the record itself says reads as the "gnome" variant.
    auto parsed = ProxyBackup::parse(read_file(home.backup));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(std::get<ProxyBackup::Gnome>(parsed->settings), (ProxyBackup::Gnome{"manual", "proxy.corp", 3128}));
}

// The keyfile GIO would open and write is looked at first: a FIFO, a link
// to a device, a huge file, or a text that is not a key file goes aside
// whole, said once, and the set goes on in a new one.
TEST(GnomeProxy, ASettingsFileGioCannotUseGoesAsideWholeBeforeGioOpensIt) {
    std::vector<testing_support::HostileFile> cases = testing_support::hostile_files();
    cases.push_back({"not a key file", "it is not a settings file", [](const std::filesystem::path& p) {
                         std::ofstream(p) << "[org/gnome/desktop]\nthis line is not a key\n";
                     }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GnomeHome home;
        SKIP_WITHOUT_SCHEMA(home);
        std::vector<std::string> said;
        auto gnome = platform::gnome_proxy_settings_in_keyfile(home.keyfile,
                                                               [&](const std::string& text) { said.push_back(text); });
        std::filesystem::create_directories(home.keyfile.parent_path());
        c.plant(home.keyfile);
        const auto before = testing_support::kind_at(home.keyfile);
        std::error_code ec;
        const bool small = std::filesystem::is_regular_file(std::filesystem::symlink_status(home.keyfile)) &&
                           std::filesystem::file_size(home.keyfile, ec) < 4096;
        const std::string text = small ? read_file(home.keyfile) : "";
        system_proxy::ProxyStores stores(*home.file_store, gnome.get());
        std::future<platform::Result<void>> set = std::async(std::launch::async, [&] {
            return system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {});
        });
        if (set.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the set waited on the keyfile";
            const int fd = ::open(home.keyfile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            set.wait();
            if (fd >= 0) ::close(fd);
        }
        ASSERT_TRUE(set.get().ok());
        const auto aside = home.keyfile.parent_path() / "keyfile.damaged";
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(
            said[0].rfind("the desktop's settings file " + home.keyfile.string() + " cannot be used (" + c.refusal, 0),
            0u)
            << said[0];
        EXPECT_TRUE(said[0].ends_with("), so a new one is started; it is kept as " + aside.string())) << said[0];
        EXPECT_EQ(testing_support::kind_at(aside), before);
        if (!text.empty()) {
            EXPECT_EQ(read_file(aside), text);
        }
        EXPECT_EQ(home.get(kHttp, "port"), "4001");
    }
}

// A backup of the other store goes back where it came from; one that no
// store here can take is set aside with a sentence; either way the set then
// keeps the current store's own values.
TEST(GnomeProxy, BackupsOfOtherStoresAreRestoredWhereTheyCanBeAndKeptAsideWhereNot) {
    struct Case {
        const char* what;
        std::string backup;
        std::string said;              // "" = nothing
        std::string file_store_server; // ProxyServer afterwards
    };
    const Case cases[] = {
        {"the file store's, with GNOME's here",
         "{\"platform\":\"windows\",\"enabled\":true,\"server\":\"mine:1\",\"bypass\":\"\"}", "", "mine:1"},
        {"GNOME's, on a computer without its schema",
         "{\"platform\":\"gnome\",\"mode\":\"manual\",\"host\":\"h\",\"port\":1}",
         "warn: the saved proxy settings are for GNOME's proxy settings, which this computer does not have, so they "
         "cannot be put back; it is kept as ",
         "http=127.0.0.1:4001;https=127.0.0.1:4001"},
        {"macOS's", "{\"platform\":\"macos\",\"services\":[]}",
         "warn: the saved proxy settings are for macOS's network services, which this computer does not have, so "
         "they cannot be put back; it is kept as ",
         ""},
    };
    const bool gnome_flags[] = {true, false, true};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        GnomeHome home;
        SKIP_WITHOUT_SCHEMA(home);
        home.set(kHttp, "host", "'users.own'");
        {
            auto key = home.file_store->open(platform::SettingsAccess::read_write);
            ASSERT_TRUE(key.ok());
            ASSERT_TRUE(
                (*key)->write("ProxyServer", platform::SettingValue::sz("http=127.0.0.1:9;https=127.0.0.1:9")).ok());
        }
        std::ofstream(home.backup, std::ios::binary) << c.backup;
        std::vector<std::string> said;
        const platform::LogLine log = [&](std::string_view level, std::string text) {
            said.push_back(std::string(level) + ": " + text);
        };
        system_proxy::ProxyStores stores(*home.file_store, gnome_flags[i] ? home.gnome.get() : nullptr);
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", log).ok());
        if (c.said.empty()) {
            EXPECT_TRUE(said.empty());
        } else {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].substr(0, c.said.size()), c.said);
            EXPECT_EQ(read_file(home.app.paths().app_dir / "system-proxy-backup.damaged.json"), c.backup);
        }
        auto key = home.file_store->open(platform::SettingsAccess::read);
        ASSERT_TRUE(key.ok());
        auto server = (*key)->read("ProxyServer");
        ASSERT_TRUE(server.ok() && server->has_value());
        EXPECT_EQ((*server)->text,
                  c.file_store_server == "" ? "http=127.0.0.1:9;https=127.0.0.1:9" : c.file_store_server);
        auto restored = system_proxy::restore_proxy_backup(home.app.paths(), stores, log);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(home.get(kHttp, "host"), "'users.own'");
    }
}

// A backup whose values GNOME cannot take is damage like an unreadable one:
// it goes aside once, and GNOME, left pointing at a bridge nobody serves,
// gets "no proxy" at the next start; later starts have nothing to do.
TEST(GnomeProxy, ABackupWhoseValuesCannotGoBackIsSetAsideAndNoProxyIsSet) {
    struct Case {
        const char* backup;
        const char* said; // how the sentence begins
    };
    const Case cases[] = {
        {R"({"platform":"gnome","mode":"evil","host":"127.0.0.1","port":4001})",
         "the proxy backup holds values that cannot be put back (the desktop's proxy mode cannot be evil); it is kept "
         "as "},
        {R"({"platform":"gnome","mode":"manual","host":"127.0.0.1","port":99999})",
         "the proxy backup holds values that cannot be put back (the desktop's proxy setting http.port cannot be "
         "99999)"},
        {R"({"platform":"gnome","mode":"manual","host":"127.0.0.1","port":-5})",
         "the proxy backup holds values that cannot be put back (the desktop's proxy setting http.port cannot be -5)"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":3128,"httpsPort":70000})",
         "the proxy backup holds values that cannot be put back (the desktop's proxy setting https.port cannot be "
         "70000)"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":3128,"ignoreHosts":"*.corp"})",
         "the proxy backup holds values that cannot be put back (the saved ignoreHosts is not a value of "
         "ignore-hosts)"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":9999999999})",
         "the proxy backup holds values that cannot be put back (the desktop's proxy setting http.port cannot be "
         "9999999999)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backup);
        GnomeHome home;
        SKIP_WITHOUT_SCHEMA(home);
        const std::string defaults = home.everything();
        for (const auto& [schema, key, value] : kUsers[3].values) home.set(schema, key, value);
        // A run that ended without restoring, its backup then damaged.
        system_proxy::ProxyStores stores(*home.file_store, home.gnome.get());
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
        std::ofstream(home.backup, std::ios::binary | std::ios::trunc) << c.backup;

        std::vector<std::string> said;
        const auto say = [&](const std::string& text) { said.push_back(text); };
        auto at_start =
            system_proxy::restore_proxy_left_by_earlier_run(home.app, *home.file_store, home.gnome.get(), say);
        ASSERT_TRUE(at_start.ok()) << at_start.error();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[0].substr(0, std::string(c.said).size()), c.said);
        EXPECT_EQ(said[1], "the settings from before the earlier run were not known, so no proxy is set");
        EXPECT_EQ(home.everything(), defaults);
        EXPECT_EQ(home.get(kRoot, "mode"), "'none'");
        EXPECT_FALSE(std::filesystem::exists(home.backup));
        EXPECT_EQ(read_file(home.app.paths().app_dir / "system-proxy-backup.damaged.json"), c.backup);
        said.clear();
        auto again = system_proxy::restore_proxy_left_by_earlier_run(home.app, *home.file_store, home.gnome.get(), say);
        ASSERT_TRUE(again.ok() && !*again);
        EXPECT_TRUE(said.empty());
    }
}

// After a damaged backup only values in the program's own form give way to
// "no proxy": http and https at one loopback listener the program pointed
// them at. A user's proxy that differs from it in a port only, or in a host
// only, and a user's own loopback proxy, are the user's and stay.
TEST(GnomeProxy, AfterADamagedBackupOnlyTheProgramsOwnFormGivesWayToNoProxy) {
    struct Case {
        const char* what;
        std::vector<std::array<std::string, 3>> changed; // after the set, before the start
        bool no_proxy_after;
    };
    const Case cases[] = {
        {"the program's own values", {}, true},
        {"https at another port", {{kHttps, "port", "4002"}}, false},
        {"http at another port", {{kHttp, "port", "4002"}}, false},
        {"https at another loopback host", {{kHttps, "host", "'127.0.0.2'"}}, false},
        {"http at another loopback host", {{kHttp, "host", "'127.0.0.2'"}}, false},
        {"the same listener, but automatic", {{kRoot, "mode", "'auto'"}}, false},
        {"a user's own loopback proxy", {{kHttp, "port", "8888"}, {kHttps, "port", "8888"}}, false},
        {"a user's own at another loopback host",
         {{kHttp, "host", "'127.0.0.2'"}, {kHttps, "host", "'127.0.0.2'"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GnomeHome home;
        SKIP_WITHOUT_SCHEMA(home);
        system_proxy::ProxyStores stores(*home.file_store, home.gnome.get());
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
        std::ofstream(home.backup, std::ios::binary | std::ios::trunc) << "{\"platform\": \"gno";
        for (const auto& [schema, key, value] : c.changed) home.set(schema, key, value);
        const std::string before = home.everything();
        auto at_start = system_proxy::restore_proxy_left_by_earlier_run(home.app, *home.file_store, home.gnome.get());
        ASSERT_TRUE(at_start.ok()) << at_start.error();
        EXPECT_EQ(*at_start, c.no_proxy_after);
        if (c.no_proxy_after) {
            EXPECT_EQ(home.get(kRoot, "mode"), "'none'");
        } else {
            EXPECT_EQ(home.everything(), before);
        }
    }
}

// A backup of the file store while GNOME is the store and still points at
// the program: the file store's values go back there, GNOME gets "no proxy",
// and what is said is what happened. A set after such a run keeps "no proxy"
// as GNOME's values, never the dead bridge.
TEST(GnomeProxy, ABackupOfTheOtherStoreNeverLeavesGnomeAtTheProgram) {
    const std::string windows = R"({"platform":"windows","enabled":true,"server":"mine:1","bypass":""})";
    for (const bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "at start" : "at the next set");
        GnomeHome home;
        SKIP_WITHOUT_SCHEMA(home);
        const std::string defaults = home.everything();
        system_proxy::ProxyStores stores(*home.file_store, home.gnome.get());
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
        std::ofstream(home.backup, std::ios::binary | std::ios::trunc) << windows;
        std::vector<std::string> said;
        if (at_start) {
            auto r = system_proxy::restore_proxy_left_by_earlier_run(
                home.app, *home.file_store, home.gnome.get(), [&](const std::string& text) { said.push_back(text); });
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(said, (std::vector<std::string>{
                                "the saved proxy settings were for the Windows proxy settings, and went back there",
                                "the settings from before the earlier run were not known, so no proxy is set"}));
        } else {
            ASSERT_TRUE(
                system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4002", {}).ok());
            EXPECT_EQ(home.get(kHttp, "port"), "4002");
            auto r = system_proxy::restore_proxy_backup(home.app.paths(), stores, {});
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, system_proxy::Restored::no_proxy);
        }
        EXPECT_EQ(home.everything(), defaults);
        auto key = home.file_store->open(platform::SettingsAccess::read);
        ASSERT_TRUE(key.ok());
        auto server = (*key)->read("ProxyServer");
        ASSERT_TRUE(server.ok() && server->has_value());
        EXPECT_EQ((*server)->text, "mine:1");
        EXPECT_FALSE(std::filesystem::exists(home.backup));
    }
}

struct GnomeSupervised : ::testing::Test {
    GnomeHome home;
    CoreSupervisor supervisor;
    std::shared_ptr<system_proxy::SystemProxy> proxy;

    void SetUp() override {
        if (!home.gnome) GTEST_SKIP() << "GNOME's proxy schema is not installed";
        for (const auto& [schema, key, value] : kUsers[0].values) home.set(schema, key, value);
        proxy = std::make_shared<system_proxy::SystemProxy>(home.app, supervisor, home.file_store, home.gnome);
        supervisor.wire({.system_proxy = proxy});
    }
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (const auto& e : supervisor.log().entries())
            if (e.stream == "supervisor") out.push_back(e.level + ": " + e.message);
        return out;
    }
};

TEST_F(GnomeSupervised, MovesFromTheBridgeToTheChainAndBackToTheUsersValues) {
    const std::string before = home.everything();
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    const auto bridge = proxy->bridge_address();
    ASSERT_TRUE(bridge);
    const auto port = bridge->substr(bridge->rfind(':') + 1);
    EXPECT_EQ(home.get(kHttp, "port"), port);
    EXPECT_EQ(home.get(kHttps, "port"), port);

    (void)proxy->apply(ProxyTarget{true, "127.0.0.1:7890"});
    EXPECT_FALSE(proxy->bridge_address());
    EXPECT_EQ(home.get(kHttp, "port"), "7890");
    EXPECT_EQ(home.get(kHttps, "host"), "'127.0.0.1'");

    ASSERT_TRUE(proxy->restore().ok());
    EXPECT_EQ(home.everything(), before);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"info: system proxy set to 127.0.0.1:1819 via " + *bridge,
                                                     "info: system proxy set to the chain at 127.0.0.1:7890",
                                                     "info: system proxy restored"}));
}

// A settings folder that cannot be written: the set fails with a sentence,
// nothing points at the program, no bridge is left and no backup stays.
TEST_F(GnomeSupervised, AWriteThatFailsLeavesTheUsersValuesAndNoBridge) {
    const std::string before = home.everything();
    {
        testing_support::ReadOnlyFolder read_only(home.keyfile.parent_path());
        if (!read_only.ready()) GTEST_SKIP() << read_only.reason();
        (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    }
    EXPECT_FALSE(proxy->has_target());
    EXPECT_FALSE(proxy->bridge_address());
    EXPECT_EQ(home.everything(), before);
    EXPECT_FALSE(std::filesystem::exists(home.backup));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "warn: could not set the system proxy: cannot write the proxy settings: GNOME's proxy "
                               "settings cannot be changed here (http.host is locked or read-only)"}));
}

#if defined(__x86_64__)
// Killed after any file of a set has landed, GNOME holds the user's values
// or the program's whole, and the next start puts the user's back exactly.
TEST(GnomeProxy, AKillDuringASetLeavesNoMixedValuesAndTheNextStartRestores) {
    int n = 1;
    for (;; ++n) {
        GnomeHome home;
        SKIP_WITHOUT_SCHEMA(home);
        for (const auto& [schema, key, value] : kUsers[0].values) home.set(schema, key, value);
        const std::string before = home.everything();
        const auto outcome = testing_support::killed_after_rename(n, [&] {
            system_proxy::ProxyStores stores(*home.file_store, home.gnome.get());
            (void)system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {});
        });
        if (outcome == testing_support::KillOutcome::untraceable) GTEST_SKIP() << "tracing a child is not allowed here";
        const bool ours = home.get(kHttp, "host") == "'127.0.0.1'";
        EXPECT_EQ(home.get(kHttps, "host") == "'127.0.0.1'", ours) << "killed after rename " << n;
        EXPECT_EQ(home.get(kRoot, "mode") == "'manual'" && home.get(kHttp, "port") == "4001", ours);
        auto at_start = system_proxy::restore_proxy_left_by_earlier_run(home.app, *home.file_store, home.gnome.get());
        ASSERT_TRUE(at_start.ok()) << at_start.error();
        EXPECT_EQ(home.everything(), before) << "after a kill at rename " << n;
        if (outcome != testing_support::KillOutcome::killed) break;
    }
    EXPECT_EQ(n, 4) << "the backup, the record of the listener and the settings should each land once";
}
#endif

// In the program the window's main loop runs on one thread while a
// connection's thread writes and reads the settings. What the store opens
// for one operation must answer to nothing on that loop: a change event the
// loop delivered to a backend the operation had just ended would touch freed
// memory and bring the whole program down.
TEST(GnomeProxy, WritesWhileTheMainLoopRunsElsewhere) {
    GnomeHome home;
    SKIP_WITHOUT_SCHEMA(home);
    struct LoopThread {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::thread thread{[l = loop] { g_main_loop_run(l); }};
        // Also when an assertion below ends the test early.
        ~LoopThread() {
            g_main_loop_quit(loop);
            thread.join();
            g_main_loop_unref(loop);
        }
    } main_loop;
    for (int i = 0; i < 400; ++i) {
        const platform::GnomeProxyChange change{{"mode", std::string(i % 2 ? "manual" : "none")},
                                                {"http.port", std::int32_t{4000 + i}}};
        ASSERT_TRUE(home.gnome->write(change).ok());
        auto keys = home.gnome->read();
        ASSERT_TRUE(keys.ok()) << keys.error();
        ASSERT_EQ(std::get<std::int32_t>(keys->at("http.port").value), 4000 + i);
    }
}

TEST(GnomeProxy, TheBypassListInGnomesForm) {
    EXPECT_EQ(system_proxy::gnome_ignore_hosts("<local>;localhost;127.*;10.*;172.16.*;192.168.*;*.corp;a.b.c.*"),
              (std::vector<std::string>{"localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/16", "192.168.0.0/16",
                                        "*.corp", "a.b.c.*"}));
}

} // namespace
