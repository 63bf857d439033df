// The system proxy through the headless harness: recovery at start, and a
// connected tunnel carrying ordinary HTTP through the bridge the settings
// (the program's own, GNOME's or KDE's) point at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "doubles/velcor-double/velcor_double.hpp"
#include "platform/internet_settings.hpp"
#include "platform/kde_proxy_settings.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"
#include "support/hostile_files.hpp"
#include "support/loopback_origin.hpp"
#include "support/proxy_values.hpp"
#include "support/small_disk.hpp"

namespace {

using platform::SettingValue;
using testing_support::eventually;
using testing_support::Harness;
using testing_support::TempDir;
using Json = nlohmann::ordered_json;
using Values = std::map<std::string, SettingValue>;

const std::filesystem::path kHarness =
    std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "tools" / "corbellane-harness" / "corbellane-harness";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Values users_values() {
    return {{"ProxyEnable", SettingValue::dword(1)},
            {"ProxyServer", SettingValue::sz("corp.example:3128")},
            {"ProxyOverride", SettingValue::sz("*.corp;<local>")}};
}

// The desktop session a user's home is in.
enum class Desktop { none, gnome, kde };

// The folders of one user: the harness finds its files there.
struct UserHome {
    TempDir dir;
    std::filesystem::path app_dir = dir.path() / "config" / "com.ostrelmark.corbellane";
    std::filesystem::path store_file = app_dir / "internet-settings.json";
    std::filesystem::path backup = app_dir / "system-proxy-backup.json";
    std::filesystem::path kioslaverc = dir.path() / "config" / "kioslaverc";

    Desktop desktop = Desktop::none;

    // In a GNOME session GNOME's schema is there and the program sets the
    // proxy in its settings; in a KDE session it sets it in this home's
    // kioslaverc, with no system kioslaverc and no session bus; in none the
    // schema is hidden and the program keeps the proxy in its own settings
    // file. Either way the desktop settings are a keyfile of this home.
    explicit UserHome(Desktop session = Desktop::none) : desktop(session) {
        std::filesystem::create_directories(app_dir);
    }
    std::map<std::string, std::string> env() const {
        const bool gnome = desktop == Desktop::gnome;
        std::map<std::string, std::string> env{
            {"HOME", dir.path().string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"XDG_STATE_HOME", (dir.path() / "state").string()},
            {"XDG_DATA_DIRS", gnome ? "/usr/local/share:/usr/share" : (dir.path() / "no-schemas").string()},
            {"XDG_CURRENT_DESKTOP", gnome                     ? "GNOME"
                                    : desktop == Desktop::kde ? "KDE"
                                                              : ""},
            {"GSETTINGS_BACKEND", "keyfile"}};
        if (desktop == Desktop::kde) {
            env["XDG_CONFIG_DIRS"] = (dir.path() / "no-system-config").string();
            env["XDG_RUNTIME_DIR"] = dir.path().string();
            env["DBUS_SESSION_BUS_ADDRESS"] = "";
        }
        return env;
    }
    // gsettings against this home's desktop settings; its output without the line end.
    std::string gsettings(std::vector<std::string> args) const {
        platform::ProcessSpec run{"/usr/bin/gsettings", std::move(args), env(), {"GSETTINGS_SCHEMA_DIR"}, {}, true};
        auto out = platform::run_captured(run, std::chrono::seconds(30));
        EXPECT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error());
        std::string text = out.ok() ? out->out : "";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void put(const Values& values) {
        auto key = platform::file_internet_settings(store_file)->open(platform::SettingsAccess::read_write);
        ASSERT_TRUE(key.ok()) << key.error();
        for (const auto& [name, value] : values) ASSERT_TRUE((*key)->write(name, value).ok());
    }
    Values values() const { return testing_support::proxy_values(store_file); }
    // The harness run to the end of an empty input: start-up and exit.
    platform::Captured start_and_exit() const {
        platform::ProcessSpec command{kHarness, {"--timings-scale", "0.05"}, env(), {}, {}, true};
        auto run = platform::run_captured(command, std::chrono::seconds(60));
        EXPECT_TRUE(run.ok()) << run.error();
        return run.ok() ? *run : platform::Captured{};
    }
};

TEST(HarnessStart, PutsBackWhatAnEarlierRunLeftAndReportsIt) {
    struct Case {
        const char* what;
        std::string backup;                     // "" = none
        std::vector<std::string> stderr_starts; // one a line
        std::optional<Values> after;            // nullopt: left as the crash left them
    };
    const std::string pointed = "http=127.0.0.1:9;https=127.0.0.1:9";
    const std::string cut_short = "{\n  \"platform\": \"windows\",\n  \"ena";
    const Case cases[] = {
        {"nothing left", "", {}, std::nullopt},
        {"left by a crash",
         "{\n  \"platform\": \"windows\",\n  \"enabled\": false,\n  \"server\": \"mine:1\",\n  \"bypass\": \"a;b\"\n}",
         {"restored the system proxy left by an earlier run"},
         Values{{"ProxyEnable", SettingValue::dword(0)},
                {"ProxyServer", SettingValue::sz("mine:1")},
                {"ProxyOverride", SettingValue::sz("a;b")}}},
        // The user's values went with the file: it is kept aside, and the
        // settings that still point at the program give way to no proxy.
        {"cut short",
         cut_short,
         {"the proxy backup was unreadable (parse error at line 3, column 7: ",
          "the settings from before the earlier run were not known, so no proxy is set",
          "restored the system proxy left by an earlier run"},
         Values{{"ProxyEnable", SettingValue::dword(0)},
                {"ProxyServer", SettingValue::sz("")},
                {"ProxyOverride", SettingValue::sz("")}}},
    };
    for (const auto& c : cases) {
        UserHome home;
        home.put({{"ProxyEnable", SettingValue::dword(1)}, {"ProxyServer", SettingValue::sz(pointed)}});
        if (!c.backup.empty()) {
            std::ofstream(home.backup, std::ios::binary) << c.backup;
            std::ofstream(home.app_dir / "system-proxy-listeners.txt") << "127.0.0.1:9\n";
        }
        const auto run = home.start_and_exit();
        EXPECT_EQ(run.status.code, 0) << c.what;
        std::vector<std::string> lines;
        std::istringstream err(run.err);
        for (std::string line; std::getline(err, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), c.stderr_starts.size()) << c.what << ": " << run.err;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].substr(0, c.stderr_starts[i].size()), c.stderr_starts[i]) << c.what;
        EXPECT_FALSE(std::filesystem::exists(home.backup)) << c.what;
        if (c.after) {
            EXPECT_EQ(home.values(), *c.after) << c.what;
            // Once put back, the next start has nothing to say.
            EXPECT_EQ(home.start_and_exit().err, "") << c.what;
        } else {
            EXPECT_EQ(home.values()["ProxyServer"].text, pointed) << c.what;
        }
        if (c.backup == cut_short) {
            EXPECT_EQ(read_file(home.app_dir / "system-proxy-backup.damaged.json"), cut_short) << c.what;
        }
    }
}

// Under GIO's keyfile backend the desktop's settings file is opened by GIO
// at start: a FIFO there, a link to a device or a huge file goes aside whole
// first, said once, and the start goes on; the next start has nothing to say.
TEST(HarnessStart, ADesktopSettingsFileThatWouldHoldGioGoesAsideFirst) {
    if (!std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"))
        GTEST_SKIP() << "GNOME's proxy schema is not installed";
    for (const auto& hostile : testing_support::hostile_files()) {
        SCOPED_TRACE(hostile.what);
        UserHome home(Desktop::gnome);
        const auto keyfile = home.dir.path() / "config" / "glib-2.0" / "settings" / "keyfile";
        const auto aside = keyfile.parent_path() / "keyfile.damaged";
        std::filesystem::create_directories(keyfile.parent_path());
        hostile.plant(keyfile);
        const auto before = testing_support::kind_at(keyfile);
        const auto run = home.start_and_exit();
        EXPECT_EQ(run.status.code, 0) << run.err;
        EXPECT_EQ(
            run.err.rfind("the desktop's settings file " + keyfile.string() + " cannot be used (" + hostile.refusal, 0),
            0u)
            << run.err;
        EXPECT_NE(run.err.find("so a new one is started; it is kept as " + aside.string() + "\n"), std::string::npos)
            << run.err;
        EXPECT_EQ(testing_support::kind_at(aside), before);
        EXPECT_EQ(home.start_and_exit().err, "");
    }
}

// Temporary files that writes cut short by a kill left behind go at the next
// start; nothing else of the folder does.
TEST(HarnessStart, RemovesTheTemporaryFilesOfWritesCutShort) {
    UserHome home;
    const auto profiles = home.app_dir / "profiles";
    std::filesystem::create_directories(profiles);
    const std::filesystem::path stale[] = {home.app_dir / ".internet-settings.json.tmp-Ab3dE9",
                                           profiles / ".default.json.tmp-x1Y2z3"};
    const std::filesystem::path kept[] = {home.app_dir / "notes.json.tmp-Ab3dE9", home.app_dir / ".hidden.tmp-12",
                                          profiles / "default.json"};
    const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& p : stale) std::ofstream(p) << "{";
    for (const auto& p : kept) std::ofstream(p) << "{}";
    for (const auto& p : stale) std::filesystem::last_write_time(p, an_hour_ago);
    for (const auto& p : kept) std::filesystem::last_write_time(p, an_hour_ago);
    EXPECT_EQ(home.start_and_exit().status.code, 0);
    for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

// A loopback web server that answers every request with one fixed page.
// Every request is answered with "from origin" and a line end.
struct Origin : testing_support::LoopbackOrigin {
    Origin() : LoopbackOrigin("from origin\r\n") {}
};

std::string server_of(const UserHome& home) {
    auto v = home.values();
    return v.count("ProxyServer") ? v["ProxyServer"].text : "";
}

TEST(HarnessConnected, TheSettingsCarryHttpThroughTheTunnelAndComeBackExactly) {
    UserHome home;
    home.put(users_values());
    const Values before = home.values();
    velcor_double::Session session(home.dir.path() / "double");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    const Json start_args{
        {"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}, {"systemProxy", true}}}};
    // The double sends what the tunnel is asked for outside to this origin,
    // and notes each target.
    Origin origin;
    const auto socks_log = home.dir.path() / "socks.log";
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    ::setenv("VELCOR_DOUBLE_SOCKS_LOG", socks_log.c_str(), 1);

    {
        Harness harness(home.env());
        harness.send(1, "start_core", start_args);
        auto started = harness.answer(1);
        ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
        ASSERT_TRUE(
            eventually([&] { return server_of(home).rfind("http=127.0.0.1:", 0) == 0; }, std::chrono::seconds(60)))
            << server_of(home);
        // "http=127.0.0.1:P;https=127.0.0.1:P", the bridge's own port twice.
        const std::string server = server_of(home);
        const std::string bridge = server.substr(5, server.find(';') - 5);
        EXPECT_EQ(server, "http=" + bridge + ";https=" + bridge);
        EXPECT_TRUE(std::filesystem::exists(home.backup));

        platform::ProcessSpec curl{"/usr/bin/curl",
                                   {"-s", "--max-time", "30", "-x", "http://" + bridge, "http://www.example.org/"},
                                   {},
                                   {},
                                   {},
                                   true};
        auto fetched = platform::run_captured(curl, std::chrono::seconds(60));
        ASSERT_TRUE(fetched.ok()) << fetched.error();
        EXPECT_EQ(fetched->out, "from origin\r\n") << fetched->err;
        // Besides the health check's round-trip probes, the tunnel was asked
        // for the page's host alone.
        std::string asked;
        std::istringstream lines(read_file(socks_log));
        for (std::string line; std::getline(lines, line);)
            if (line != "1.1.1.1:80") asked += line + "\n";
        EXPECT_EQ(asked, "www.example.org:80\n");

        // The page's switch: a text is refused untouched; off puts the
        // user's values back; on points them at a bridge again.
        harness.send(2, "set_system_proxy", {{"enabled", "true"}});
        auto refused = harness.answer(2);
        ASSERT_TRUE(refused);
        EXPECT_EQ(
            refused->value("error", ""),
            "invalid args `enabled` for command `set_system_proxy`: invalid type: string \"true\", expected a boolean");
        EXPECT_EQ(server_of(home), server);
        harness.send(3, "set_system_proxy", {{"enabled", false}});
        auto off = harness.answer(3);
        ASSERT_TRUE(off);
        EXPECT_EQ(off->value("ok", Json()), Json(false));
        EXPECT_EQ(home.values(), before);
        EXPECT_FALSE(std::filesystem::exists(home.backup));
        harness.send(4, "set_system_proxy", {{"enabled", true}});
        auto on = harness.answer(4);
        ASSERT_TRUE(on);
        EXPECT_EQ(on->value("ok", Json()), Json(true));
        EXPECT_EQ(server_of(home).rfind("http=127.0.0.1:", 0), 0u);

        harness.send(5, "stop_core", Json::object());
        auto stopped = harness.answer(5);
        ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
        EXPECT_EQ(home.values(), before);
        EXPECT_FALSE(std::filesystem::exists(home.backup));
    }

    // Killed while connected: the backup stays, and the next start puts
    // the user's values back and says so.
    {
        Harness harness(home.env());
        harness.send(1, "start_core", start_args);
        ASSERT_TRUE(
            eventually([&] { return server_of(home).rfind("http=127.0.0.1:", 0) == 0; }, std::chrono::seconds(60)));
        harness.kill_hard();
    }
    EXPECT_TRUE(std::filesystem::exists(home.backup));
    const auto next = home.start_and_exit();
    EXPECT_EQ(next.err, "restored the system proxy left by an earlier run\n");
    EXPECT_EQ(home.values(), before);
    EXPECT_FALSE(std::filesystem::exists(home.backup));
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
    ::unsetenv("VELCOR_DOUBLE_SOCKS_LOG");
}

// A connection whose profile shares it on the LAN opens the share once the
// tunnel is up, and a disconnect closes it again.
TEST(HarnessConnected, TheLanShareOpensWithTheTunnelAndClosesWithIt) {
    UserHome home;
    velcor_double::Session session(home.dir.path() / "double");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    std::uint16_t port = 0;
    {
        auto probe = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
        ASSERT_TRUE(probe.ok());
        port = probe->local_address()->port;
    }
    const Json start_args{{"profile",
                           {{"corePath", core.string()},
                            {"socksAddress", "127.0.0.1:0"},
                            {"lanShare", {{"enabled", true}, {"port", port}, {"username", "u"}, {"password", "p"}}}}}};
    Origin origin;
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    Harness harness(home.env());
    harness.send(1, "start_core", start_args);
    auto started = harness.answer(1);
    ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");

    int id = 1;
    auto share_running = [&] {
        harness.send(++id, "lan_share_status", Json::object());
        auto a = harness.answer(id);
        return a && a->contains("ok") && (*a)["ok"].value("running", false);
    };
    ASSERT_TRUE(eventually(share_running, std::chrono::seconds(60)));
    auto curl = [&](const std::string& user) {
        platform::ProcessSpec fetch{"/usr/bin/curl",
                                    {"-s", "--max-time", "30", "--socks5-hostname",
                                     user + "@127.0.0.1:" + std::to_string(port), "http://www.example.org/"},
                                    {},
                                    {},
                                    {},
                                    true};
        auto r = platform::run_captured(fetch, std::chrono::seconds(60));
        return r.ok() ? r->out : std::string();
    };
    EXPECT_EQ(curl("u:p"), "from origin\r\n");
    EXPECT_EQ(curl("u:wrong"), "");

    harness.send(100, "stop_core", Json::object());
    ASSERT_TRUE(harness.answer(100));
    EXPECT_FALSE(share_running());
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

// A desktop's own proxy settings as the test sets them for the user and
// reads them back whole.
struct DesktopStore {
    const char* name;
    Desktop desktop;
    // Why this machine cannot hold the store; "" when it can.
    std::function<std::string()> missing;
    std::function<void(UserHome&)> set_users_own;
    // Everything the store holds, to compare exactly.
    std::function<std::string(const UserHome&)> whole;
    // The port of the one loopback listener that HTTP and HTTPS go through; "" when there is none.
    std::function<std::string(const UserHome&)> bridge_port;
};

// The user's kioslaverc: their own proxy, with comments, other groups and
// lines of the group that the program never changes.
constexpr const char* kUsersKioslaverc =
    "[$Version]\nupdate_info=kio.upd\n\n"
    "# the office's proxy\n[Proxy Settings]\n# set by the admin\nAuthMode=0\nNoProxyFor=*.corp,localhost\n"
    "Proxy Config Script=\nProxyType=1\nReversedException=true\nftpProxy=\n"
    "httpProxy=http://proxy.corp 3128\nhttpsProxy=http://proxy.corp 3128\nsocksProxy=socks://socks.corp 1080\n\n"
    "[Browser Settings]\nUserAgent=x\n";

const DesktopStore kDesktopStores[] = {
    {"gnome", Desktop::gnome,
     [] {
         return std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml")
                    ? ""
                    : "GNOME's proxy schema is not installed";
     },
     [](UserHome& home) {
         home.gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
         home.gsettings({"set", "org.gnome.system.proxy.http", "host", "'proxy.corp'"});
         home.gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
         home.gsettings({"set", "org.gnome.system.proxy.https", "host", "'proxy.corp'"});
         home.gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['*.corp']"});
     },
     [](const UserHome& home) {
         return home.gsettings({"list-recursively", "org.gnome.system.proxy"});
     },
     [](const UserHome& home) -> std::string {
         const auto get = [&](const char* schema, const char* key) { return home.gsettings({"get", schema, key}); };
         const std::string port = get("org.gnome.system.proxy.http", "port");
         const bool at_bridge = get("org.gnome.system.proxy", "mode") == "'manual'" &&
                                get("org.gnome.system.proxy.http", "host") == "'127.0.0.1'" &&
                                get("org.gnome.system.proxy.https", "host") == "'127.0.0.1'" &&
                                get("org.gnome.system.proxy.https", "port") == port;
         return at_bridge ? port : "";
     }},
    {"kde", Desktop::kde, [] { return std::string(); },
     [](UserHome& home) { std::ofstream(home.kioslaverc, std::ios::binary) << kUsersKioslaverc; },
     [](const UserHome& home) {
         return std::filesystem::exists(home.kioslaverc) ? read_file(home.kioslaverc) : "(no kioslaverc)";
     },
     [](const UserHome& home) -> std::string {
         auto group = platform::kde_proxy_settings_in(home.kioslaverc)->read();
         if (!group) return "";
         auto entries = platform::kde_group_entries(group->text);
         // KDE's own form: a URL, a blank, the port.
         const std::string http = entries["httpProxy"];
         constexpr std::string_view kAt = "http://127.0.0.1 ";
         const bool at_bridge = entries["ProxyType"] == "1" && http.rfind(kAt, 0) == 0 && entries["httpsProxy"] == http;
         return at_bridge ? http.substr(kAt.size()) : "";
     }},
};

// A run in a KDE session that ended without restoring, then a start in a
// GNOME session: kioslaverc is there whatever the session, so the user's own
// group goes back into it at that start, and the next KDE start finds the
// user's values, not a dead bridge that it would then clear.
TEST(HarnessStart, AKdeBackupFoundInAGnomeSessionGoesBackIntoKioslaverc) {
    UserHome home(Desktop::kde);
    const std::string users =
        "[Cache]\nsize=1\n\n[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n";
    std::filesystem::create_directories(home.kioslaverc.parent_path());
    std::ofstream(home.kioslaverc, std::ios::binary) << "[Cache]\nsize=1\n\n[Proxy Settings]\nProxyType=1\n"
                                                        "httpProxy=http://127.0.0.1 9\nhttpsProxy=http://127.0.0.1 9\n";
    std::ofstream(home.backup, std::ios::binary)
        << R"({"platform":"kde","fileExisted":true,"group":"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n"})";
    home.desktop = Desktop::gnome;
    const auto in_gnome = home.start_and_exit();
    EXPECT_EQ(in_gnome.status.code, 0) << in_gnome.err;
    EXPECT_EQ(read_file(home.kioslaverc), users) << in_gnome.err;
    EXPECT_FALSE(std::filesystem::exists(home.backup));
    EXPECT_FALSE(std::filesystem::exists(home.app_dir / "system-proxy-backup.damaged.json")) << in_gnome.err;
    home.desktop = Desktop::kde;
    const auto in_kde = home.start_and_exit();
    EXPECT_EQ(in_kde.err, "");
    EXPECT_EQ(read_file(home.kioslaverc), users);
}

// A row is named by its desktop in the test's output.
void PrintTo(const DesktopStore& store, std::ostream* out) { *out << store.name; }

class DesktopProxy : public ::testing::TestWithParam<DesktopStore> {};

// The Linux desktop's own proxy: a connect points the session's proxy
// settings at the bridge, where a client that follows them reaches the
// tunnel; a stop, and the start after a kill, put back the user's settings
// exactly.
TEST_P(DesktopProxy, CarriesHttpThroughTheTunnelAndComesBackExactly) {
    const DesktopStore& store = GetParam();
    if (const std::string missing = store.missing(); !missing.empty()) GTEST_SKIP() << missing;
    UserHome home(store.desktop);
    store.set_users_own(home);
    const std::string before = store.whole(home);
    const auto port = [&] { return store.bridge_port(home); };

    velcor_double::Session session(home.dir.path() / "double");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    const Json start_args{
        {"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}, {"systemProxy", true}}}};
    Origin origin;
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    {
        Harness harness(home.env());
        harness.send(1, "start_core", start_args);
        auto started = harness.answer(1);
        ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
        ASSERT_TRUE(eventually([&] { return !port().empty(); }, std::chrono::seconds(60))) << store.whole(home);
        EXPECT_TRUE(std::filesystem::exists(home.backup));

        // A client that takes the desktop's HTTP proxy reaches the origin
        // through the bridge and the tunnel.
        platform::ProcessSpec curl{
            "/usr/bin/curl",
            {"-s", "--max-time", "30", "-x", "http://127.0.0.1:" + port(), "http://www.example.org/"},
            {},
            {},
            {},
            true};
        auto fetched = platform::run_captured(curl, std::chrono::seconds(60));
        ASSERT_TRUE(fetched.ok()) << fetched.error();
        EXPECT_EQ(fetched->out, "from origin\r\n") << fetched->err;

        harness.send(2, "stop_core", Json::object());
        auto stopped = harness.answer(2);
        ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
        EXPECT_EQ((*stopped)["ok"].value("state", ""), "idle");
        EXPECT_EQ(store.whole(home), before);
        EXPECT_FALSE(std::filesystem::exists(home.backup));
    }
    // Killed while connected: the backup stays, and the next start puts the
    // user's settings back and says so.
    {
        Harness harness(home.env());
        harness.send(1, "start_core", start_args);
        ASSERT_TRUE(eventually([&] { return !port().empty(); }, std::chrono::seconds(60))) << store.whole(home);
        harness.kill_hard();
    }
    EXPECT_TRUE(std::filesystem::exists(home.backup));
    EXPECT_NE(store.whole(home), before);
    const auto next = home.start_and_exit();
    EXPECT_EQ(next.err, "restored the system proxy left by an earlier run\n");
    EXPECT_EQ(store.whole(home), before);
    EXPECT_FALSE(std::filesystem::exists(home.backup));
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

INSTANTIATE_TEST_SUITE_P(Sessions, DesktopProxy, ::testing::ValuesIn(kDesktopStores),
                         [](const auto& row) { return std::string(row.param.name); });

// GNOME's dconf with no session bus keeps a change in the program's memory
// only and never hands it on: the set is a failure with its sentence, GNOME
// is left as it was, and the stop has nothing to put back.
TEST(HarnessConnected, ASetThatDconfDidNotKeepIsAFailureAndTheStopHasNothingToPutBack) {
    if (!std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml") ||
        !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"))
        GTEST_SKIP() << "GNOME's proxy schema or dconf's settings backend is not installed";
    UserHome home(Desktop::gnome);
    auto env = home.env();
    env["GSETTINGS_BACKEND"] = "dconf";
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.dir.path() / "no-bus").string();
    env["XDG_RUNTIME_DIR"] = home.dir.path().string();
    env["DISPLAY"] = "";
    velcor_double::Session session(home.dir.path() / "double");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    const Json start_args{
        {"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}, {"systemProxy", true}}}};
    Harness harness(env);
    testing_support::HarnessRequests r(harness);
    r.ok("start_core", start_args);
    const std::string refused =
        "could not set the system proxy: cannot write the proxy settings: the desktop's settings service did not "
        "keep the change (is the session bus running?)";
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually(
        [&] {
            lines.clear();
            for (const auto& e : r.ok("core_logs"))
                if (e.value("stream", "") == "supervisor") lines.push_back(e.value("message", ""));
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("could not set the system proxy", 0) == 0 || l.rfind("system proxy set to", 0) == 0;
            });
        },
        std::chrono::seconds(60)));
    EXPECT_NE(std::find(lines.begin(), lines.end(), refused), lines.end()) << ::testing::PrintToString(lines);
    for (const auto& l : lines) EXPECT_NE(l.rfind("system proxy set to", 0), 0u) << l;
    // The failure is logged before the backup taken for it is let go of.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home.backup); }, std::chrono::seconds(30)));

    const auto stopped = r.ok("stop_core");
    EXPECT_EQ(stopped.value("state", ""), "idle") << stopped.dump();
    for (const auto& e : r.ok("core_logs"))
        EXPECT_EQ(e.value("message", "").find("restore"), std::string::npos) << e.dump();
}

// On a full disk the user's values cannot go back: stop_core answers the
// "error" state with the reason, and the next stop, once there is room,
// puts them back.
TEST(HarnessConnected, AStopThatCannotRestoreIsAnErrorAndTheNextStopMendsIt) {
    UserHome home;
    testing_support::SmallDisk disk(home.app_dir, 64 * 1024);
    if (!disk.ready()) GTEST_SKIP() << disk.reason();
    home.put(users_values());
    const Values before = home.values();
    velcor_double::Session session(home.dir.path() / "double");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    const Json start_args{
        {"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}, {"systemProxy", true}}}};
    Harness harness(home.env());
    harness.send(1, "start_core", start_args);
    const auto started = harness.answer(1);
    ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
    // The bypass list is the set's last write; the disk fills only after it.
    ASSERT_TRUE(eventually(
        [&] {
            auto v = home.values();
            return v["ProxyServer"].text.rfind("http=127.0.0.1:", 0) == 0 &&
                   v["ProxyOverride"] != users_values()["ProxyOverride"];
        },
        std::chrono::seconds(60)));

    disk.fill();
    harness.send(2, "stop_core", Json::object());
    auto failed = harness.answer(2);
    ASSERT_TRUE(failed && failed->contains("ok")) << (failed ? failed->dump() : "no answer");
    EXPECT_EQ((*failed)["ok"].value("state", ""), "error") << failed->dump();
    EXPECT_EQ((*failed)["ok"].value("lastError", ""),
              "could not restore the system proxy: cannot write the proxy settings: No space left on device");
    EXPECT_NE(home.values(), before);

    disk.give();
    harness.send(3, "stop_core", Json::object());
    auto mended = harness.answer(3);
    ASSERT_TRUE(mended && mended->contains("ok")) << (mended ? mended->dump() : "no answer");
    EXPECT_EQ((*mended)["ok"].value("state", ""), "idle");
    EXPECT_EQ(home.values(), before);
    EXPECT_FALSE(std::filesystem::exists(home.backup));
}

} // namespace
