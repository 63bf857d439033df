// Psiphon's start, wait and stop against the Psiphon double: the notices that
// bring it up, the config it is handed, and the ways a start ends early.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "doubles/psiphon-double/psiphon_double.hpp"
#include "psiphon/psiphon.hpp"
#include "support/fake_app.hpp"

namespace {

using testing_support::eventually;
using testing_support::FakeApp;
using Json = nlohmann::ordered_json;

// Tells whether a process still runs from its entry under /proc. A pid with no readable stat line
// counts as gone, and so does a zombie (state Z), because a child that has exited but was not yet
// reaped still has an entry there.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name sits in parentheses and may itself hold spaces or a closing parenthesis, so
    // the last one in the line is sought. The state letter is two characters past it: in "12 (a)
    // b) Z 1" that gives Z.
    auto close = line.rfind(')');
    return !(close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z');
}

// The order of the members matters. The session takes its directory from app, and the log callback
// writes to logged, so both are built first; destruction runs in reverse, so logged outlives the
// Psiphon that may still write to it.
struct PsiphonRun : ::testing::Test {
    FakeApp app;
    psiphon_double::Session session{app.root() / "double"};
    std::vector<std::pair<std::string, std::string>> logged;
    Psiphon psiphon{[this](std::string_view level, std::string m) { logged.emplace_back(level, std::move(m)); }};
    PsiphonRun() { psiphon_double::install(app.paths().resource_dir); }

    // Blocks until the start has succeeded or failed. With no upstream given, the carrier is
    // started without a proxy in front of it.
    platform::Result<platform::SocketAddress> start(const std::string& region,
                                                    std::optional<platform::SocketAddress> upstream = std::nullopt) {
        PsiphonSettings settings;
        settings.egressRegion = region;
        return psiphon.start(app, settings, upstream);
    }
};

TEST_F(PsiphonRun, ConnectsOnTheListenerAndTunnelsNoticesAndAStopEndsItButKeepsTheRegions) {
    auto up = start("DE", platform::SocketAddress::parse("127.0.0.1:9"));
    ASSERT_TRUE(up.ok()) << up.error();
    // A copy taken while connected. Its pid and regions are compared again after the stop, when
    // the live status has moved on.
    const PsiphonStatus s = psiphon.status();
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.socksPort, up->port);
    EXPECT_EQ(s.exitRegion, "DE");
    EXPECT_EQ(s.availableRegions, (std::vector<std::string>{"CA", "DE", "NL", "US"}));
    EXPECT_FALSE(s.lastError);
    ASSERT_TRUE(s.pid);
    EXPECT_EQ(psiphon.socks_address(), *up);
    EXPECT_TRUE(psiphon.is_running());
    const auto runs = session.records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["config"]["EgressRegion"], "DE");
    EXPECT_EQ(runs[0]["config"]["UpstreamProxyURL"], "socks5://127.0.0.1:9");
    // Port 0 leaves the choice to the system, so the port the test expects is the one announced by
    // notice and returned in up, not one from the config.
    EXPECT_EQ(runs[0]["config"]["LocalSocksProxyPort"], 0);
    const auto notices = psiphon.notices();
    ASSERT_FALSE(notices.empty());
    // The newest notice kept is Tunnels, so the start did not settle for the listener notice
    // alone.
    EXPECT_NE(notices.back().find("\"noticeType\":\"Tunnels\""), std::string::npos);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const auto& l) {
        return l.first == "info" && l.second == "Psiphon is carrying traffic; SOCKS listener on " + up->to_string();
    }));

    psiphon.stop();
    EXPECT_FALSE(psiphon.is_running());
    EXPECT_FALSE(alive(static_cast<int>(*s.pid)));
    const PsiphonStatus after = psiphon.status();
    EXPECT_EQ(after.state, "idle");
    EXPECT_FALSE(after.socksPort);
    EXPECT_EQ(after.availableRegions, s.availableRegions);
}

// Both cases run on the same Psiphon, so the second also shows that a failed start leaves it able
// to start again. JP is not among the four regions the double lists in the connected case, and
// that start ends with the timeout text.
TEST_F(PsiphonRun, AStartThatCannotConnectEndsWithItsReason) {
    const struct {
        Json script;
        std::string region;
        std::string error;
    } cases[] = {
        {Json::object(), "JP",
         "Psiphon could not reach any server in time. If an exit country is chosen, it may have no capacity right now "
         "-- try Best available, which can use every server it knows about."},
        {{{"exitBeforeConnect", true}}, "", "Psiphon stopped before it connected"},
    };
    for (const auto& c : cases) {
        session.set_script(c.script);
        EXPECT_EQ(start(c.region).error(), c.error) << c.script.dump();
        EXPECT_EQ(psiphon.status().state, "error");
        EXPECT_EQ(psiphon.status().lastError, c.error);
        EXPECT_FALSE(psiphon.is_running());
        // Looks up the recorded pid of each run, because a state of error alone would not show
        // that the process was ended too.
        for (const auto& run : session.records()) EXPECT_FALSE(alive(run["pid"])) << c.script.dump();
    }
    // The double's Error notice reached the log.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const auto& l) {
        return l.first == "warn" && l.second == "the double was told to end before it connected";
    }));
}

TEST_F(PsiphonRun, AStopWhileItWaitsEndsTheStartAtOnce) {
    // Ten minutes is far beyond the ten seconds allowed below, so the start can only finish in
    // time because of the stop.
    session.set_script({{"connectAfterMs", 600000}});
    // The start blocks, so it needs a thread of its own. Without the async policy it could be
    // deferred until get(), and the wait for a port below would see nothing happen.
    auto started = std::async(std::launch::async, [&] { return start(""); });
    // A known port means the process is up and the start is now waiting for a tunnel, which is the
    // moment the stop has to interrupt. It also means the pid can be read, and that must happen
    // before the stop.
    ASSERT_TRUE(eventually([&] { return psiphon.status().socksPort.has_value(); }));
    const int pid = static_cast<int>(*psiphon.status().pid);
    psiphon.stop();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(started.get().error(), "Psiphon was stopped while it was starting");
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(psiphon.is_running());
    // The stop was asked for: the carrier is at rest, not in error.
    EXPECT_EQ(psiphon.status().state, "idle");
    EXPECT_FALSE(psiphon.status().lastError);
}

TEST_F(PsiphonRun, ATunnelCoreThatEndsAfterConnectingIsNoLongerRunning) {
    session.set_script({{"exitAfterMs", 50}});
    ASSERT_TRUE(start("").ok());
    // The start returned while the tunnel was up and the end comes later, so this polls. The end
    // of the process and the reading of its last notice are awaited separately, as one may be seen
    // before the other.
    EXPECT_TRUE(eventually([&] { return !psiphon.is_running(); }));
    // Its last Tunnels notice counted none.
    EXPECT_TRUE(eventually([&] { return psiphon.status().state == "connecting"; }));
    // A tunnel lost after connecting reads as a reconnect, not as an error, yet no SOCKS address
    // is offered while it lasts.
    EXPECT_EQ(psiphon.status().statusMessage, "Reconnecting");
    EXPECT_FALSE(psiphon.socks_address());
}

} // namespace
