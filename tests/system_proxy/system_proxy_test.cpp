// Where the system proxy points while a connection runs: the bridge in front
// of the tunnel, the chain engine's listener, and putting the user's values back.
#include <gtest/gtest.h>
#include <poll.h>

#include "core_supervisor/supervisor_internal.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"
#include "support/fake_internet_settings.hpp"
#include "support/small_disk.hpp"
#include "system_proxy/system_proxy.hpp"

namespace {

using platform::SettingValue;
using system_proxy::ProxyTarget;
using testing_support::FakeApp;
using testing_support::FakeInternetSettings;
using Values = std::map<std::string, SettingValue>;

// The user's own settings before the program touches them. Tests compare the whole map with this
// one, so a value left behind fails as surely as a value not put back.
Values users_values() {
    return {{"ProxyEnable", SettingValue::dword(0)},
            {"ProxyServer", SettingValue::sz("corp:8080")},
            {"ProxyOverride", SettingValue::sz("*.corp")}};
}

std::string server_for(const std::string& listener) { return "http=" + listener + ";https=" + listener; }

// Shows that something really listens, which the stored settings alone cannot. Text that does not
// parse also gives false, so a false result means a dead port only for an address known to be well
// formed.
bool accepts(const std::string& address) {
    auto a = platform::SocketAddress::parse(address);
    return a && platform::connect_tcp(*a, std::chrono::seconds(5)).ok();
}

// Stands in for the chain engine where only the question of whether it listens matters. Starting
// it fails, so a listener appears just when a test fills in the address.
class FakeChainEngine final : public core_supervisor::ChainEngineService {
public:
    std::optional<std::string> address;
    platform::Result<std::string> start(const core_supervisor::ChainStart&) override { return platform::fail("no"); }
    void stop() override {}
    std::optional<std::string> listen_address() override { return address; }
};

// Members are built in this order and proxy takes references to app and supervisor, so it has to
// stay below them and below the store.
struct SystemProxyTest : ::testing::Test {
    FakeApp app;
    CoreSupervisor supervisor;
    // Shared with the proxy under test, so a test can read back what was written and make a chosen
    // store operation fail.
    std::shared_ptr<FakeInternetSettings> store = std::make_shared<FakeInternetSettings>();
    std::shared_ptr<system_proxy::SystemProxy> proxy =
        std::make_shared<system_proxy::SystemProxy>(app, supervisor, store);
    // Has to match the place where the proxy keeps its backup. The file exists while there are
    // user values still to be put back.
    std::filesystem::path backup = app.paths().app_dir / "system-proxy-backup.json";

    // The values go in through put, which leaves no trace in the journal; the test that expects an
    // empty journal after a restore without a target depends on that.
    SystemProxyTest() {
        for (const auto& [name, value] : users_values()) store->put(name, value);
        supervisor.wire({.system_proxy = proxy});
    }
    // Flattens entries to "level: message" and drops the other streams, so tests can compare the
    // entire supervisor log in order and notice an unexpected extra line.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (const auto& e : supervisor.log().entries())
            if (e.stream == "supervisor") out.push_back(e.level + ": " + e.message);
        return out;
    }
    std::string server() { return store->values()["ProxyServer"].text; }
    // Puts the supervisor into a state without running a connection. The three fields change under
    // one lock, so no reader sees the new state with the old address.
    void set_status(const std::string& state, const std::string& socks, bool blocking = false) {
        auto& inner = core_supervisor::inner_of(supervisor);
        std::lock_guard lock(inner.status_mutex);
        inner.status.state = state;
        inner.status.socksAddress = socks;
        inner.status.blocking = blocking;
    }
};

// Repeating a target must cost nothing. The journal is compared as well as the values, because
// writing the same text again would leave the values equal.
TEST_F(SystemProxyTest, SameTargetTwiceStartsAndWritesNothingMore) {
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    const auto bridge = proxy->bridge_address();
    ASSERT_TRUE(bridge);
    EXPECT_EQ(server(), server_for(*bridge));
    const auto journal = store->journal();

    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    EXPECT_EQ(proxy->bridge_address(), bridge);
    EXPECT_EQ(store->journal(), journal);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"info: system proxy set to 127.0.0.1:1819 via " + *bridge}));
}

// Walks one target through two bridges and the chain before a single restore, to show that each
// move retires the previous listener and none of them replaces the backup.
TEST_F(SystemProxyTest, MovesFromBridgeToBridgeToChainAndBack) {
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    const auto first = proxy->bridge_address();
    ASSERT_TRUE(first);
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1820"});
    const auto second = proxy->bridge_address();
    ASSERT_TRUE(second);
    // The checks below need two distinct addresses: on a shared one, a connection could not tell
    // the old bridge from the new.
    EXPECT_NE(*second, *first);
    EXPECT_EQ(server(), server_for(*second));
    EXPECT_FALSE(accepts(*first)) << "the old bridge must stop once the settings point at the new one";
    EXPECT_TRUE(accepts(*second));

    (void)proxy->apply(ProxyTarget{true, "127.0.0.1:7890"});
    // A chain target names the engine's own listener in the settings, so no bridge is left running
    // in front of it.
    EXPECT_FALSE(proxy->bridge_address());
    EXPECT_FALSE(accepts(*second));
    EXPECT_EQ(server(), server_for("127.0.0.1:7890"));
    EXPECT_TRUE(proxy->has_target());

    // Three sets came before this restore. Had each one saved what it found, this would bring back
    // the second bridge, which has stopped, instead of corp:8080.
    EXPECT_TRUE(proxy->restore().ok());
    EXPECT_FALSE(proxy->has_target());
    EXPECT_EQ(store->values(), users_values()) << "the backup keeps the values from before the first set";
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"info: system proxy set to 127.0.0.1:1819 via " + *first,
                                                     "info: system proxy set to 127.0.0.1:1820 via " + *second,
                                                     "info: system proxy set to the chain at 127.0.0.1:7890",
                                                     "info: system proxy restored"}));
}

// Before, a hold left the settings naming the chain engine's port, which
// stops with the tunnel behind it: a process that took the port got the
// user's requests.
TEST_F(SystemProxyTest, AHeldChainTargetMovesTheSettingsToABridgeThatHolds) {
    // The engine's port, taken by another process once the engine stopped.
    auto squatter = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    // Binding port 0 lets the system pick a free port, so the address used as the engine's has to
    // be read back from the socket.
    ASSERT_TRUE(squatter.ok()) << squatter.error();
    const std::string engine = squatter->local_address()->to_string();
    ASSERT_TRUE(proxy->apply(ProxyTarget{true, engine}).ok());
    EXPECT_EQ(server(), server_for(engine));

    // The hold swaps the engine's address for a bridge but keeps the target, so a later restore
    // still knows that there is something to undo.
    proxy->hold_traffic();
    const auto held = proxy->bridge_address();
    ASSERT_TRUE(held);
    EXPECT_EQ(server(), server_for(*held));
    EXPECT_TRUE(proxy->has_target());
    auto client = platform::connect_tcp(*platform::SocketAddress::parse(*held), std::chrono::seconds(5));
    ASSERT_TRUE(client.ok()) << client.error();
    // Bounds the read loop below: a bridge that kept the connection open without answering would
    // end the test with a failure instead of hanging it.
    ASSERT_TRUE(client->set_read_timeout(std::chrono::seconds(20)).ok());
    ASSERT_TRUE(
        client->write_all("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nCookie: secret=1\r\n\r\n").ok());
    std::string reply;
    // The reply may arrive in pieces, so reading goes on until the peer closes or a read fails,
    // the timeout included.
    for (char buffer[4096];;) {
        auto n = client->read_some(std::span<char>(buffer, sizeof buffer));
        if (!n || *n == 0) break;
        reply.append(buffer, *n);
    }
    EXPECT_NE(reply.find("Blocked by Corbellane"), std::string::npos) << reply;
    // A listening socket becomes readable when a connection waits to be accepted. The zero timeout
    // makes this a snapshot, taken after the reply has been read, when the bridge has already
    // dealt with the request.
    pollfd waiting{squatter->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "nothing may dial the port the stopped engine left";

    // The tunnel carries again: the settings name the engine once more.
    ASSERT_TRUE(proxy->apply(ProxyTarget{true, engine}).ok());
    // This is the same target as before the hold, yet it must not be skipped as a repeat, because
    // the hold has changed what the settings say.
    EXPECT_EQ(server(), server_for(engine));
    EXPECT_FALSE(proxy->bridge_address());
    EXPECT_TRUE(proxy->restore().ok());
    EXPECT_EQ(store->values(), users_values());
}

// With no target, a later restore does nothing, so apply itself has to undo a set that broke off
// halfway. The injected failure hits one operation only, which leaves the store working for that
// undo.
TEST_F(SystemProxyTest, AFailedSetWithNoTargetPutsTheUsersValuesBackAtOnce) {
    // Open read, three reads, open read_write, ProxyEnable written, then the
    // ProxyServer write fails.
    store->fail_operation(7);
    EXPECT_EQ(proxy->apply(ProxyTarget{false, "127.0.0.1:1819"}).error(),
              "could not set the system proxy: cannot write the proxy settings: the disk is full");
    EXPECT_FALSE(proxy->has_target());
    EXPECT_FALSE(proxy->bridge_address());
    EXPECT_EQ(store->values(), users_values()) << "a half-written set must not stay with no target to restore it";
    EXPECT_FALSE(std::filesystem::exists(backup));
    // The undo adds no "restored" line; the warning is the whole record of the attempt.
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "warn: could not set the system proxy: cannot write the proxy settings: the disk is full"}));
}

// Unlike a failed first set, a failed move has an earlier target to fall back on, so the old
// bridge comes back into force and not the user's values.
TEST_F(SystemProxyTest, AFailedMoveKeepsTheTargetAndBridgeInForce) {
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    const auto bridge = proxy->bridge_address();
    ASSERT_TRUE(bridge);
    // The count starts at this call. It is shorter than for a first set because the backup already
    // exists and the user's values are not read again: opening is 1 and the ProxyEnable write is
    // 2.
    store->fail_operation(2); // open read_write, then the ProxyEnable write
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1820"});
    EXPECT_EQ(proxy->bridge_address(), bridge);
    EXPECT_TRUE(accepts(*bridge));
    EXPECT_EQ(server(), server_for(*bridge));
    // The backup has to outlive the failed move, since it is what the restore below works from.
    EXPECT_TRUE(std::filesystem::exists(backup));

    // A restore that fails keeps everything for the next try.
    store->fail_operation(1);
    auto failed = proxy->restore();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "could not restore the system proxy: cannot open the Internet Settings key: the disk is full");
    EXPECT_TRUE(proxy->has_target());
    // The settings still name this bridge after the failed restore, so stopping it would cut off
    // every program that follows them.
    EXPECT_TRUE(accepts(*bridge));
    EXPECT_TRUE(proxy->restore().ok());
    EXPECT_FALSE(proxy->has_target());
    EXPECT_EQ(store->values(), users_values());
    // The first line is the successful set. A failed move is logged as a warning, a failed restore
    // as an error.
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "warn: could not set the system proxy: cannot write the proxy settings: the disk is full");
    EXPECT_EQ(lines[2],
              "error: could not restore the system proxy: cannot open the Internet Settings key: the disk is full");
    EXPECT_EQ(lines[3], "info: system proxy restored");
}

TEST_F(SystemProxyTest, RestoreClearsBlockingAndDoesNothingElseWithoutATarget) {
    set_status("reconnecting", "127.0.0.1:1819", true);
    EXPECT_TRUE(proxy->restore().ok());
    EXPECT_FALSE(supervisor.status().blocking);
    // An empty journal means that the store was not even opened: without a target, clearing the
    // blocking flag is all there is to do.
    EXPECT_TRUE(store->journal().empty());
    EXPECT_TRUE(log_lines().empty());

    // A target whose backup is gone still counts as restored.
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    const auto bridge = proxy->bridge_address();
    ASSERT_TRUE(bridge);
    // If a missing backup counted as a failure, the target and its bridge would stay, and every
    // later restore would fail in the same way.
    std::filesystem::remove(backup);
    EXPECT_TRUE(proxy->restore().ok());
    EXPECT_FALSE(proxy->has_target());
    EXPECT_FALSE(accepts(*bridge));
    EXPECT_EQ(log_lines().back(), "info: system proxy restored");
}

TEST_F(SystemProxyTest, CommandSetsOnlyWhileConnectedAndFollowsTheChain) {
    auto chain = std::make_shared<FakeChainEngine>();
    supervisor.wire({.system_proxy = proxy, .chain = chain});
    // The rows share one fixture, so each ends by switching the proxy off and checking that the
    // user's values are back before the next begins.
    struct Case {
        const char* what;
        std::string state;
        std::string socks;
        std::optional<std::string> engine;
        // Whether the system proxy is set once the command is done, so switching it off answers
        // false even when that succeeds.
        bool answer;
        std::string server; // what the settings point at afterwards ("" = the user's own)
        // The log grows from row to row and only its last line is compared, so a row expecting ""
        // has to come before any row that logs.
        std::string last_log;
    };
    // Being connected is not enough: localhost:1819 is refused because it is no numeric address.
    // When the engine listens on 7890, that address wins over the tunnel's 1819.
    const Case cases[] = {
        {"connecting", "connecting", "127.0.0.1:1819", std::nullopt, false, "corp:8080", ""},
        {"socks address unusable", "connected", "localhost:1819", std::nullopt, false, "corp:8080",
         "warn: cannot use localhost:1819 as a system proxy address"},
        {"chain engine listening", "connected", "127.0.0.1:1819", "127.0.0.1:7890", true, server_for("127.0.0.1:7890"),
         "info: system proxy set to the chain at 127.0.0.1:7890"},
    };
    for (const auto& c : cases) {
        set_status(c.state, c.socks);
        chain->address = c.engine;
        EXPECT_EQ(system_proxy::set_system_proxy(supervisor, true), c.answer) << c.what;
        EXPECT_EQ(server(), c.server) << c.what;
        const auto lines = log_lines();
        EXPECT_EQ(lines.empty() ? "" : lines.back(), c.last_log) << c.what;
        EXPECT_FALSE(system_proxy::set_system_proxy(supervisor, false)) << c.what;
        EXPECT_EQ(store->values(), users_values()) << c.what;
    }

    // The active connection wants the chain, which does not listen yet: the
    // choice is kept on the connection for its later steps, nothing is set.
    auto& inner = core_supervisor::inner_of(supervisor);
    {
        // The lock is held for this block only and is released before the command runs, since the
        // command changes the same connection.
        std::lock_guard lock(inner.connection_mutex);
        inner.connection.emplace();
        inner.connection->profile.chain.enabled = true;
        // Starts as false so that the true found afterwards can only have come from the command.
        inner.connection->profile.systemProxy = false;
    }
    chain->address.reset();
    set_status("connected", "127.0.0.1:1819");
    EXPECT_FALSE(system_proxy::set_system_proxy(supervisor, true));
    EXPECT_EQ(log_lines().back(), "info: system proxy is waiting for the requested chain to become ready");
    EXPECT_EQ(server(), "corp:8080");
    {
        std::lock_guard lock(inner.connection_mutex);
        EXPECT_TRUE(inner.connection->profile.systemProxy);
        inner.connection.reset();
    }

    // With no connection asking for the chain and the engine still silent, the same command now
    // goes through a bridge to the tunnel's own address.
    EXPECT_TRUE(system_proxy::set_system_proxy(supervisor, true));
    const auto bridge = proxy->bridge_address();
    ASSERT_TRUE(bridge);
    EXPECT_EQ(server(), server_for(*bridge));
    EXPECT_FALSE(system_proxy::set_system_proxy(supervisor, false));
    EXPECT_FALSE(proxy->has_target());
}

// A restore that fails on a full disk shows: the stop ends in "error" with
// the reason, the settings keep pointing at a live bridge, and the next stop,
// once there is room again, puts the user's values back.
TEST(SystemProxyOnDisk, AStopWhoseRestoreFailsSaysSoAndTheNextStopMendsIt) {
    FakeApp app;
    // Has to be in place before the store makes its file, so that the settings and the backup both
    // live on the disk that will fill up.
    testing_support::SmallDisk disk(app.paths().app_dir, 64 * 1024);
    if (!disk.ready()) GTEST_SKIP() << disk.reason();
    std::shared_ptr<platform::InternetSettings> store =
        platform::file_internet_settings(app.paths().app_dir / "internet-settings.json");
    {
        // Written through a key of its own, which goes out of scope before the proxy opens the
        // store.
        auto key = store->open(platform::SettingsAccess::read_write);
        ASSERT_TRUE(key.ok()) << key.error();
        for (const auto& [name, value] : users_values()) ASSERT_TRUE((*key)->write(name, value).ok());
    }
    // Opens the store anew on each call, so it reports what is stored at that moment. A value that
    // is absent or unreadable is left out, which makes the comparison with the user's values fail.
    auto values = [&] {
        Values out;
        auto key = store->open(platform::SettingsAccess::read);
        for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
            auto v = (*key)->read(name);
            if (v.ok() && v->has_value()) out[name] = **v;
        }
        return out;
    };
    CoreSupervisor supervisor;
    auto proxy = std::make_shared<system_proxy::SystemProxy>(app, supervisor, store);
    supervisor.wire({.system_proxy = proxy});
    (void)proxy->apply(ProxyTarget{false, "127.0.0.1:1819"});
    const auto bridge = proxy->bridge_address();
    ASSERT_TRUE(bridge);

    // Filled only after the set, which itself needs room for the backup and the new values.
    disk.fill();
    // The stop reports success although the restore fails; the failure is found in the status.
    ASSERT_TRUE(supervisor.stop_all().ok());
    const auto failed = supervisor.status();
    EXPECT_EQ(failed.state, "error");
    EXPECT_EQ(failed.lastError,
              "could not restore the system proxy: cannot write the proxy settings: No space left on device");
    EXPECT_EQ(values()["ProxyServer"].text, server_for(*bridge));
    EXPECT_TRUE(accepts(*bridge)) << "the settings must not point at a dead port";

    disk.give();
    // Works as a retry because the failed stop kept both the target and the backup.
    ASSERT_TRUE(supervisor.stop_all().ok());
    EXPECT_EQ(supervisor.status().state, "idle");
    EXPECT_FALSE(supervisor.status().lastError);
    EXPECT_EQ(values(), users_values());
    EXPECT_FALSE(std::filesystem::exists(app.paths().app_dir / "system-proxy-backup.json"));
}

} // namespace
