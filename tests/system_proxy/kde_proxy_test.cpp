// The system proxy in KDE's kioslaverc: set at the listener, put back to the
// byte, a damaged backup set aside, a kill at any step mended by the next
// start, and the signal that tells running KDE programs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>

#include "support/fake_app.hpp"
#include "support/hostile_files.hpp"
#include "support/kill_after_rename.hpp"
#include "system_proxy/proxy_settings_internal.hpp"
#include "system_proxy/system_proxy.hpp"

namespace {

using testing_support::FakeApp;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One user's KDE settings beside the program's own folders.
struct KdeHome {
    FakeApp app;
    std::filesystem::path config = app.paths().app_dir.parent_path() / "kde-config";
    std::filesystem::path kioslaverc = config / "kioslaverc";
    std::filesystem::path backup = app.paths().app_dir / "system-proxy-backup.json";
    std::shared_ptr<platform::KdeProxySettings> kde = platform::kde_proxy_settings_in(kioslaverc);
    std::shared_ptr<platform::InternetSettings> file_store =
        platform::file_internet_settings(app.paths().app_dir / "internet-settings.json");

    void write(const std::string& text) {
        std::filesystem::create_directories(config);
        std::ofstream(kioslaverc, std::ios::binary | std::ios::trunc) << text;
    }
    // "" when there is no file.
    std::string text() const { return std::filesystem::exists(kioslaverc) ? read_file(kioslaverc) : ""; }
    std::map<std::string, std::string> entries() const {
        auto group = kde->read();
        return group.ok() ? platform::kde_group_entries(group->text) : std::map<std::string, std::string>{};
    }
};

constexpr const char* kBypass =
    "localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/16,172.17.0.0/16,172.18.0.0/16,172.19.0.0/16,172.20.0.0/16,"
    "172.21.0.0/16,172.22.0.0/16,172.23.0.0/16,172.24.0.0/16,172.25.0.0/16,172.26.0.0/16,172.27.0.0/16,"
    "172.28.0.0/16,172.29.0.0/16,172.30.0.0/16,172.31.0.0/16,192.168.0.0/16";

struct UserFile {
    const char* what;
    std::optional<std::string> text; // nullopt: no kioslaverc
};

const UserFile kUsers[] = {
    {"no kioslaverc at all", std::nullopt},
    {"other groups only", "ProxyUrlDisplayFlags=8\n\n[Browser Settings]\nUserAgent=x\n\n[Cache]\nsize=10\n"},
    {"a manual proxy of the user's in the middle, with lines the program never changes",
     "[$Version]\nupdate_info=kio.upd\n\n"
     "[Proxy Settings]\n# set by the admin\nAuthMode=0\nNoProxyFor=*.corp,localhost\nProxy Config Script=\n"
     "ProxyType=1\nReversedException=true\nftpProxy=\nhttpProxy[$e]=http://$PROXYHOST 3128\n"
     "httpsProxy=http://secure.corp 3129\nsocksProxy=socks://socks.corp 1080\n\n"
     "[Browser Settings]\nUserAgent=x\n"},
    {"the group last, without a final line end",
     "[Cache]\nsize=1\n\n[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac"},
    {"an empty file", ""},
};

TEST(KdeProxy, SetPointsKdeAtTheListenerAndRestorePutsTheFileBackToTheByte) {
    for (const auto& user : kUsers) {
        SCOPED_TRACE(user.what);
        KdeHome home;
        if (user.text) home.write(*user.text);
        system_proxy::ProxyStores stores(*home.file_store, nullptr, home.kde.get());

        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
        auto e = home.entries();
        EXPECT_EQ(e["ProxyType"], "1");
        EXPECT_EQ(e["httpProxy"], "http://127.0.0.1 4001");
        EXPECT_EQ(e["httpsProxy"], "http://127.0.0.1 4001");
        EXPECT_EQ(e["ftpProxy"], "http://127.0.0.1 4001");
        EXPECT_EQ(e["socksProxy"], "");
        EXPECT_EQ(e["NoProxyFor"], kBypass);
        EXPECT_EQ(e["ReversedException"], "false");
        // The other groups, and the group's lines the program leaves alone, stand as they were.
        const std::string now = home.text();
        if (user.text && user.text->find("[Browser Settings]\nUserAgent=x\n") != std::string::npos) {
            EXPECT_NE(now.find("[Browser Settings]\nUserAgent=x\n"), std::string::npos) << now;
        }
        if (user.text && user.text->find("# set by the admin\nAuthMode=0\n") != std::string::npos) {
            EXPECT_NE(now.find("# set by the admin\nAuthMode=0\n"), std::string::npos) << now;
            EXPECT_EQ(now.find("$PROXYHOST"), std::string::npos) << now;
        }
        // A move to another listener keeps the backup of the user's file.
        const std::string saved = read_file(home.backup);
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4002", {}).ok());
        EXPECT_EQ(read_file(home.backup), saved);
        EXPECT_EQ(home.entries()["httpsProxy"], "http://127.0.0.1 4002");

        auto restored = system_proxy::restore_proxy_backup(home.app.paths(), stores, {});
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(*restored, system_proxy::Restored::previous);
        EXPECT_EQ(std::filesystem::exists(home.kioslaverc), user.text.has_value());
        EXPECT_EQ(home.text(), user.text.value_or(""));
        EXPECT_FALSE(std::filesystem::exists(home.backup));
    }
}

// What Chromium takes from a KDE session's kioslaverc: its reader keeps the
// lines of [Proxy Settings], turns "host port" into "host:port", and with
// proxy type 1 sends http and https to those proxies.
TEST(KdeProxy, ChromiumsReadingOfTheFileSendsHttpAndHttpsToTheBridge) {
    KdeHome home;
    home.write(kUsers[2].text.value());
    system_proxy::ProxyStores stores(*home.file_store, nullptr, home.kde.get());
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
    std::map<std::string, std::string> seen;
    bool in_group = false;
    std::istringstream lines(home.text());
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') {
            in_group = line.rfind("[Proxy Settings]", 0) == 0;
            continue;
        }
        const auto eq = line.find('=');
        if (!in_group || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (!key.empty() && key.back() == ']') key.resize(key.rfind('['));
        if (const auto blank = value.find(' '); blank != std::string::npos) value[blank] = ':';
        seen[key] = value;
    }
    EXPECT_EQ(seen["ProxyType"], "1");
    EXPECT_EQ(seen["httpProxy"], "http://127.0.0.1:4001");
    EXPECT_EQ(seen["httpsProxy"], "http://127.0.0.1:4001");
    EXPECT_EQ(seen["socksProxy"], ""); // no SOCKS proxy of the user's behind the bridge's back
    EXPECT_EQ(seen["ReversedException"], "false");
    EXPECT_EQ(seen.count("AuthMode"), 1u);
}

TEST(KdeProxy, TheBackupIsTheKdeRecordWithTheGroupAsItStood) {
    KdeHome home;
    home.write("[Cache]\nsize=1\n\n[Proxy Settings]\nProxyType=0\n\n[Other]\na=b\n");
    system_proxy::ProxyStores stores(*home.file_store, nullptr, home.kde.get());
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
    EXPECT_EQ(read_file(home.backup),
              "{\n"
              "  \"platform\": \"kde\",\n"
              "  \"fileExisted\": true,\n"
              "  \"group\": \"[Proxy Settings]\\nProxyType=0\\n\\n\"\n"
              "}");
}

// A damaged backup goes aside once, and KDE, left pointing at a bridge
// nobody serves, gets no proxy group: KDE's default, no proxy.
TEST(KdeProxy, ADamagedBackupIsSetAsideAndKdeLetsGoOfTheProgram) {
    const char* const damaged[] = {
        "{\n  \"platform\": \"kde\",\n  \"fileEx",
        R"({"platform":"kde","fileExisted":true,"group":"[Proxy Settings]\nProxyType=0\n[Other]\nx=1\n"})",
        R"({"platform":"kde","fileExisted":true,"group":"ProxyType=0\n"})",
    };
    for (const char* backup : damaged) {
        SCOPED_TRACE(backup);
        KdeHome home;
        home.write("[Cache]\nsize=1\n");
        system_proxy::ProxyStores stores(*home.file_store, nullptr, home.kde.get());
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {}).ok());
        std::ofstream(home.backup, std::ios::binary | std::ios::trunc) << backup;
        std::vector<std::string> said;
        auto at_start = system_proxy::restore_proxy_left_by_earlier_run(
            home.app, *home.file_store, nullptr, [&](const std::string& text) { said.push_back(text); }, home.kde);
        ASSERT_TRUE(at_start.ok()) << at_start.error();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_NE(said[0].find("; it is kept as "), std::string::npos) << said[0];
        EXPECT_EQ(home.text(), "[Cache]\nsize=1\n");
        EXPECT_EQ(read_file(home.app.paths().app_dir / "system-proxy-backup.damaged.json"), backup);
        EXPECT_FALSE(std::filesystem::exists(home.backup));
    }
}

// After a damaged backup only a group in the program's own form gives way:
// http and https at one loopback listener the program pointed them at. A
// user's proxy that differs from it in a port only, or in a host only, and a
// user's own loopback proxy, are the user's and stay.
TEST(KdeProxy, AfterADamagedBackupOnlyTheProgramsOwnFormGivesWayToNoProxy) {
    struct Case {
        const char* what;
        const char* http;
        const char* https;
        bool no_proxy_after;
    };
    const Case cases[] = {
        {"the program's own values", "http://127.0.0.1 4001", "http://127.0.0.1 4001", true},
        {"https at another port", "http://127.0.0.1 4001", "http://127.0.0.1 4002", false},
        {"http at another port", "http://127.0.0.1 4002", "http://127.0.0.1 4001", false},
        {"https at another loopback host", "http://127.0.0.1 4001", "http://127.0.0.2 4001", false},
        {"http at another loopback host", "http://127.0.0.2 4001", "http://127.0.0.1 4001", false},
        {"a user's own loopback proxy", "http://127.0.0.1 8888", "http://127.0.0.1 8888", false},
        {"a user's own at another loopback host", "http://127.0.0.2 4001", "http://127.0.0.2 4001", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KdeHome home;
        const std::string group =
            std::string("[Proxy Settings]\nProxyType=1\nhttpProxy=") + c.http + "\nhttpsProxy=" + c.https + "\n";
        home.write(group);
        std::filesystem::create_directories(home.backup.parent_path());
        // What the earlier run pointed KDE at.
        std::ofstream(home.backup.parent_path() / "system-proxy-listeners.txt") << "127.0.0.1:4001\n";
        std::ofstream(home.backup, std::ios::binary | std::ios::trunc) << "{\"platform\": \"kd";
        auto at_start =
            system_proxy::restore_proxy_left_by_earlier_run(home.app, *home.file_store, nullptr, {}, home.kde);
        ASSERT_TRUE(at_start.ok()) << at_start.error();
        EXPECT_EQ(*at_start, c.no_proxy_after);
        EXPECT_EQ(home.text(), c.no_proxy_after ? "" : group);
    }
}

// A KDE backup found at a start in another desktop's session goes back into
// kioslaverc, which is there whatever the session: the user's own group
// (here a PAC address) is back for their next KDE session, and nothing is
// set aside. The next KDE start has nothing left to do.
TEST(KdeProxy, ABackupFoundInAGnomeSessionGoesBackIntoKioslaverc) {
    const std::string users =
        "[Cache]\nsize=1\n\n[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n";
    KdeHome home;
    home.write(users);
    {
        system_proxy::ProxyStores in_kde(*home.file_store, nullptr, home.kde.get());
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(home.app.paths(), in_kde, "127.0.0.1:4001", {}).ok());
    }
    ASSERT_NE(home.text(), users);
    // Under GNOME (or no desktop) KDE's store is no session's own.
    std::vector<std::string> said;
    auto in_gnome = system_proxy::restore_proxy_left_by_earlier_run(
        home.app, *home.file_store, nullptr, [&](const std::string& text) { said.push_back(text); }, nullptr, home.kde);
    ASSERT_TRUE(in_gnome.ok()) << in_gnome.error();
    EXPECT_EQ(home.text(), users);
    EXPECT_FALSE(std::filesystem::exists(home.backup));
    EXPECT_FALSE(std::filesystem::exists(home.app.paths().app_dir / "system-proxy-backup.damaged.json"));
    EXPECT_EQ(said, (std::vector<std::string>{"the saved proxy settings were for KDE's proxy settings, and went back "
                                              "there"}));
    auto in_kde = system_proxy::restore_proxy_left_by_earlier_run(home.app, *home.file_store, nullptr, {}, home.kde);
    ASSERT_TRUE(in_kde.ok() && !*in_kde);
    EXPECT_EQ(home.text(), users);
}

#if defined(__x86_64__)
// Killed after any file of a set has landed, kioslaverc holds the user's
// group or the program's whole, and the next start puts the file back.
TEST(KdeProxy, AKillDuringASetIsMendedByTheNextStart) {
    int n = 1;
    for (;; ++n) {
        KdeHome home;
        home.write(kUsers[2].text.value());
        const std::string before = home.text();
        const auto outcome = testing_support::killed_after_rename(n, [&] {
            system_proxy::ProxyStores stores(*home.file_store, nullptr, home.kde.get());
            (void)system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {});
        });
        if (outcome == testing_support::KillOutcome::untraceable) GTEST_SKIP() << "tracing a child is not allowed here";
        const std::string now = home.text();
        EXPECT_TRUE(now == before || home.entries()["httpProxy"] == "http://127.0.0.1 4001") << "rename " << n;
        auto at_start =
            system_proxy::restore_proxy_left_by_earlier_run(home.app, *home.file_store, nullptr, {}, home.kde);
        ASSERT_TRUE(at_start.ok()) << at_start.error();
        EXPECT_EQ(home.text(), before) << "after a kill at rename " << n;
        if (outcome != testing_support::KillOutcome::killed) break;
    }
    EXPECT_EQ(n, 4) << "the backup, the record of the listener and kioslaverc should each land once";
}
#endif

// The system's own kioslaverc can lock the group: the set then fails with a
// sentence and writes nothing.
TEST(KdeProxy, AGroupLockedByTheSystemIsNotWritten) {
    KdeHome home;
    home.write("[Cache]\nsize=1\n");
    const auto system = home.config.parent_path() / "xdg";
    std::filesystem::create_directories(system);
    std::ofstream(system / "kioslaverc") << "[Proxy Settings][$i]\nProxyType=0\n";
    auto locked = platform::kde_proxy_settings_in(home.kioslaverc, {system});
    system_proxy::ProxyStores stores(*home.file_store, nullptr, locked.get());
    auto set = system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {});
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), "cannot write the proxy settings: KDE's proxy settings are locked by " +
                               (system / "kioslaverc").string());
    EXPECT_EQ(home.text(), "[Cache]\nsize=1\n");
}

// A lock on the whole of the system's file: "[$i]" alone before its first
// group. A lock on another group locks nothing of the proxy group.
TEST(KdeProxy, AFileLockedWholeByTheSystemIsNotWritten) {
    struct Case {
        const char* what;
        std::string system_file;
        bool locked;
    };
    const Case cases[] = {
        {"the whole file", "[$i]\n[Proxy Settings]\nProxyType=0\n", true},
        {"the whole file, above other groups", "# set by the admin\n[$i]\n[Cache]\nsize=1\n", true},
        {"another group only", "[Cache][$i]\nsize=1\n", false},
        {"no lock", "[Proxy Settings]\nProxyType=0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KdeHome home;
        home.write("[Cache]\nsize=1\n");
        const auto system = home.config.parent_path() / "xdg";
        std::filesystem::create_directories(system);
        std::ofstream(system / "kioslaverc", std::ios::trunc) << c.system_file;
        auto kde = platform::kde_proxy_settings_in(home.kioslaverc, {system});
        system_proxy::ProxyStores stores(*home.file_store, nullptr, kde.get());
        auto set = system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {});
        EXPECT_EQ(set.ok(), !c.locked) << (set.ok() ? "" : set.error());
        if (c.locked) {
            EXPECT_EQ(set.error(), "cannot write the proxy settings: KDE's proxy settings are locked by " +
                                       (system / "kioslaverc").string());
            EXPECT_EQ(home.text(), "[Cache]\nsize=1\n");
        }
        (void)system_proxy::restore_proxy_backup(home.app.paths(), stores, {});
    }
}

// KDE reads a group that stands twice as one, the later lines winning: the
// set refuses it before anything is saved or written, so no backup of the
// first group alone can later take the second away.
TEST(KdeProxy, AGroupThatStandsTwiceIsRefusedAndKeptWhole) {
    KdeHome home;
    const std::string twice =
        "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp 3128\n\n[Cache]\nsize=1\n\n"
        "[Proxy Settings]\nhttpsProxy=http://secure.corp 3129\n";
    home.write(twice);
    system_proxy::ProxyStores stores(*home.file_store, nullptr, home.kde.get());
    auto set = system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {});
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), "cannot read the proxy settings: " + home.kioslaverc.string() +
                               " holds its [Proxy Settings] group more than once");
    EXPECT_EQ(home.text(), twice);
    EXPECT_FALSE(std::filesystem::exists(home.backup));
    auto restored = system_proxy::restore_proxy_backup(home.app.paths(), stores, {});
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(home.text(), twice);
}

// A FIFO, a link to a device or a huge kioslaverc: a sentence at once, and
// the thing itself stays as it is.
TEST(KdeProxy, AKioslavercThatWouldHoldTheSetIsRefusedAndLeft) {
    for (const auto& hostile : testing_support::hostile_files()) {
        SCOPED_TRACE(hostile.what);
        KdeHome home;
        std::filesystem::create_directories(home.config);
        hostile.plant(home.kioslaverc);
        const auto before = testing_support::kind_at(home.kioslaverc);
        system_proxy::ProxyStores stores(*home.file_store, nullptr, home.kde.get());
        auto set = system_proxy::set_system_proxy_with_backup(home.app.paths(), stores, "127.0.0.1:4001", {});
        ASSERT_FALSE(set.ok());
        // A link is read through: the sentence names what it leads to.
        EXPECT_EQ(set.error().rfind("cannot read the proxy settings: cannot read ", 0), 0u) << set.error();
        EXPECT_NE(set.error().find(std::string(": ") + hostile.refusal), std::string::npos) << set.error();
        EXPECT_EQ(testing_support::kind_at(home.kioslaverc), before);
        EXPECT_FALSE(std::filesystem::exists(home.backup));
    }
}

// Running KDE programs hear KIO's signal after each change; with no session
// bus the change stands all the same.
TEST(KdeProxy, EachChangeTellsRunningKdeProgramsOnTheSessionBus) {
    // The daemon prints its address and runs until the test ends.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) address += c;
    ASSERT_FALSE(address.empty());
    struct Ending {
        pid_t pid;
        ~Ending() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } ending{pid};

    GError* error = nullptr;
    GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(listener) << (error ? error->message : "");
    int heard = 0;
    const guint id = g_dbus_connection_signal_subscribe(
        listener, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer count) {
            if (g_variant_is_of_type(args, G_VARIANT_TYPE("(s)"))) ++*static_cast<int*>(count);
        },
        &heard, nullptr);
    // The subscription is in place on the bus once a call made after it returns.
    g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

    KdeHome home;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string kept = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_TRUE(home.kde->write({{"ProxyType", "1"}}).ok());
    ASSERT_TRUE(home.kde->put_back(platform::KdeProxyGroup{false, ""}).ok());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_TRUE(home.kde->write({{"ProxyType", "1"}}).ok());
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heard < 2 && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(home.entries()["ProxyType"], "1");
    g_dbus_connection_signal_unsubscribe(listener, id);
    g_dbus_connection_close_sync(listener, nullptr, nullptr);
    g_object_unref(listener);
}

} // namespace
