// The Psiphon carrier's reading of notices, its config.json and the lookup
// of the tunnel core and its server list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "psiphon/psiphon_internal.hpp"
#include "support/fake_app.hpp"

namespace fs = std::filesystem;
using app::Json;
using testing_support::FakeApp;
using testing_support::TempDir;

namespace {

// The parent directories are made first because ofstream does not create them. Empty text still
// leaves an empty file, which is all the lookup tests need.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A notice is either an object with noticeType and data or an array of one or two elements, type
// first. A repeated member makes the line unreadable at the top level and inside data alike;
// trailing spaces are accepted, a second value is not.
TEST(PsiphonNotices, OneJsonValueALineWithNoMemberGivenTwice) {
    struct Case {
        std::string line;
        std::optional<std::string> type; // nothing: unreadable
        // Null when the line carries no data. For unreadable lines it is not compared.
        Json data;
    } cases[] = {
        {R"({"noticeType":"Tunnels","data":{"count":1},"timestamp":"x"})", "Tunnels", Json::parse(R"({"count":1})")},
        {R"({"noticeType":"Info"})", "Info", nullptr},
        {R"(["Tunnels",{"count":2}])", "Tunnels", Json::parse(R"({"count":2})")},
        {R"(["Tunnels"])", "Tunnels", nullptr},
        {R"({"noticeType":"Tunnels","noticeType":"Alert"})", std::nullopt, nullptr},
        {R"({"noticeType":"Tunnels","data":{"count":1,"count":0}})", std::nullopt, nullptr},
        {R"({"noticeType":"Tunnels"} {"noticeType":"Alert"})", std::nullopt, nullptr},
        {R"({"noticeType":"Tunnels"}   )", "Tunnels", nullptr},
        {R"({"noticeType":7})", std::nullopt, nullptr},
        {R"({"data":{}})", std::nullopt, nullptr},
        {R"([])", std::nullopt, nullptr},
        {R"(["a",1,2])", std::nullopt, nullptr},
        {R"("Tunnels")", std::nullopt, nullptr},
        {"not json at all", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto n = psiphon::read_notice(c.line);
        // Both sides must agree before going on, so that past the next line the notice and the
        // expected type are both known to hold a value.
        ASSERT_EQ(n.has_value(), c.type.has_value()) << c.line;
        if (!n) continue;
        EXPECT_EQ(n->noticeType, *c.type) << c.line;
        EXPECT_EQ(n->data, c.data) << c.line;
    }
}

// Feeds notice lines through the same reader and handler with no process behind them. The status
// is kept from one line to the next within a test, so the order of the calls matters.
struct NoticeTest : ::testing::Test {
    std::vector<std::pair<std::string, std::string>> logged;
    psiphon::Shared shared{[this](std::string_view level, std::string m) { logged.emplace_back(level, m); }};

    void apply(const std::string& line) {
        auto n = psiphon::read_notice(line);
        // A fatal assertion returns only from this helper, so a line that cannot be read is
        // reported and skipped while the calling test goes on.
        ASSERT_TRUE(n) << line;
        psiphon::handle_notice(shared, *n);
    }
    // A reference, so tests can set up a state as well as read it.
    PsiphonStatus& status() { return shared.status; }
};

// The steps build on each other. The first six leave the prepared state alone: 1.0 and 1e0 parse
// as floating point, not as integers, and the type must match exactly in case and spacing. A count
// of 1 connects and clears the message. From connected, -1 or data without a count falls back to
// connecting with "Reconnecting", whereas a zero while already connecting keeps the earlier
// message.
TEST_F(NoticeTest, TunnelsMoveTheStateOnlyOnAPositiveIntegerCount) {
    status().state = "connecting";
    status().statusMessage = "Finding a way out";
    // Left here to show that connecting clears an earlier error.
    status().lastError = "old";
    struct Step {
        std::string line;
        std::string state;
        std::optional<std::string> message;
    } steps[] = {
        {R"({"noticeType":"Tunnels","data":{"count":0}})", "connecting", "Finding a way out"},
        {R"({"noticeType":"Tunnels","data":{"count":1.0}})", "connecting", "Finding a way out"},
        {R"({"noticeType":"Tunnels","data":{"count":"1"}})", "connecting", "Finding a way out"},
        {R"({"noticeType":"Tunnels","data":{"count":1e0}})", "connecting", "Finding a way out"},
        {R"({"noticeType":"tunnels","data":{"count":1}})", "connecting", "Finding a way out"},
        {R"({"noticeType":"Tunnels ","data":{"count":1}})", "connecting", "Finding a way out"},
        {R"({"noticeType":"Tunnels","data":{"count":1}})", "connected", std::nullopt},
        {R"({"noticeType":"Tunnels","data":{"count":3}})", "connected", std::nullopt},
        {R"({"noticeType":"Tunnels","data":{"count":-1}})", "connecting", "Reconnecting"},
        {R"(["Tunnels",{"count":2}])", "connected", std::nullopt},
        {R"({"noticeType":"Tunnels","data":[1]})", "connecting", "Reconnecting"},
    };
    for (const auto& s : steps) {
        apply(s.line);
        EXPECT_EQ(status().state, s.state) << s.line;
        EXPECT_EQ(status().statusMessage, s.message) << s.line;
    }
    EXPECT_FALSE(status().lastError);
}

TEST_F(NoticeTest, RegionsPortsTimeoutsAndAlerts) {
    // GBR is dropped for its length and 7 for not being a string. The rest is sorted by byte,
    // which puts "de" after "US", and neither the repeated DE nor the lower case is filtered out.
    apply(R"({"noticeType":"AvailableEgressRegions","data":{"regions":["US","DE","de","GBR",7,"DE"]}})");
    EXPECT_EQ(status().availableRegions, (std::vector<std::string>{"DE", "DE", "US", "de"}));
    // Regions that are not an array leave the earlier list of four in place.
    apply(R"({"noticeType":"AvailableEgressRegions","data":{"regions":"US"}})");
    EXPECT_EQ(status().availableRegions.size(), 4u);

    apply(R"({"noticeType":"ConnectedServerRegion","data":{"serverRegion":"NL"}})");
    EXPECT_EQ(status().exitRegion, "NL");
    // Unlike the region list, a missing server region clears the old value.
    apply(R"({"noticeType":"ConnectedServerRegion","data":{}})");
    EXPECT_FALSE(status().exitRegion);

    status().state = "connecting";
    apply(R"({"noticeType":"ListeningSocksProxyPort","data":{"port":1080}})");
    EXPECT_EQ(status().socksPort, 1080);
    EXPECT_EQ(status().state, "connecting");
    // Each value is pasted in as raw JSON, so "1081" arrives as a string. Whatever is not a
    // non-negative integer leaves the port at 1080.
    for (const char* unchanged : {R"("1081")", "1081.0", "-1", "null"}) {
        apply(std::string(R"({"noticeType":"ListeningSocksProxyPort","data":{"port":)") + unchanged + "}}");
        EXPECT_EQ(status().socksPort, 1080) << unchanged;
    }
    // An integer, but above 65535, the highest port. It empties the field rather than keeping 1080
    // or wrapping round to 4464.
    apply(R"({"noticeType":"ListeningSocksProxyPort","data":{"port":70000}})");
    EXPECT_FALSE(status().socksPort);

    apply(R"({"noticeType":"Alert","data":{"message":"dial failed"}})");
    apply(R"({"noticeType":"Error","data":{}})");
    apply(R"({"noticeType":"Error","data":{"message":5}})");
    // Only the first of the three had a string as its message, so it alone is logged.
    EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{{"warn", "dial failed"}}));

    // Set so that the timeout can be seen to clear it while it fills in the error.
    status().statusMessage = "Finding a way out";
    apply(R"({"noticeType":"EstablishTunnelTimeout","data":{"timeout":300}})");
    EXPECT_EQ(status().state, "error");
    EXPECT_FALSE(status().statusMessage);
    EXPECT_EQ(status().lastError,
              "Psiphon could not reach any server in time. If an exit country is chosen, it may have no capacity right "
              "now -- try Best available, which can use every server it knows about.");
}

TEST(PsiphonConfig, MembersInByteOrderWithTheUpstreamLast) {
    // The path holds a single backslash, which JSON escaping doubles in the raw string expected
    // below. The text is compared whole, so the order of members is checked as well as their
    // values.
    const std::string plain = psiphon::build_config("/data/app/psi\\phon", "DE", std::nullopt);
    EXPECT_EQ(
        plain,
        R"({"ClientVersion":"1103","DataRootDirectory":"/data/app/psi\\phon","DisableLocalHTTPProxy":true,)"
        R"("EgressRegion":"DE","EmitDiagnosticNetworkParameters":false,"EmitDiagnosticNotices":true,)"
        R"("EstablishTunnelTimeoutSeconds":300,"LocalSocksProxyPort":0,"PropagationChannelId":"7D3A9C1E5B2F8046",)"
        R"("ServerEntrySignaturePublicKey":"Qm7rT2vXc9LpWz4NdK8sHj3YbF6uGa1eRo5iVn0tMkE=","SponsorId":"3604918275530264"})");
    EXPECT_EQ(Json::parse(plain).size(), 11u);
    const Json chained = Json::parse(psiphon::build_config("/d", "", platform::SocketAddress::loopback(9050)));
    ASSERT_EQ(chained.size(), 12u);
    // UpstreamProxyURL sorts after SponsorId, so the twelfth member is the last one and back()
    // reads it.
    EXPECT_EQ(chained.back(), "socks5://127.0.0.1:9050");
    // An empty region is written as an empty string, not left out.
    EXPECT_EQ(chained["EgressRegion"], "");
}

// Follows the order of the lookup: nothing found, then a path from the environment that does not
// exist and gives way to the resource directory, then one that exists and wins over it. The server
// list has an error of its own, seen once the executable is in place.
TEST(PsiphonLookup, TheServerListIsSoughtAfterTheExecutable) {
    TempDir dir;
    psiphon::Places places;
    places.resource_dir = dir.path() / "res";
    EXPECT_EQ(psiphon::find_binary(places).error(), "the Psiphon carrier is missing from this installation");
    places.env_path = (dir.path() / "nowhere").string();
    write_file(*places.resource_dir / "binaries" / "psiphon-tunnel-core", "");
    EXPECT_EQ(*psiphon::find_binary(places), *places.resource_dir / "binaries" / "psiphon-tunnel-core");
    EXPECT_EQ(psiphon::find_server_list(places).error(),
              "the Psiphon server list is missing from this installation, so there is nothing to bootstrap from");
    write_file(dir.path() / "mine", "");
    places.env_path = (dir.path() / "mine").string();
    EXPECT_EQ(*psiphon::find_binary(places), dir.path() / "mine");

    FakeApp app;
    ::setenv("CORBELLANE_PSIPHON_PATH", " \t ", 1);
    // A value of only spaces and tabs counts as not set. The check is non-fatal, so the variable
    // is removed afterwards even if it fails; it belongs to the whole process and would otherwise
    // reach later tests.
    EXPECT_FALSE(psiphon::places_of(app).env_path);
    ::unsetenv("CORBELLANE_PSIPHON_PATH");
}

// No double is installed here, so a region that passed the check would fail with the missing
// carrier message instead. Getting the region message shows that the check comes before the
// lookup.
TEST(PsiphonStart, BadRegionsChangeNothing) {
    FakeApp app;
    Psiphon psiphon;
    // Lower case, wrong length and a digit are all refused. "ÄB" looks like two letters but is
    // three bytes in UTF-8.
    for (std::string region : {"de", "D", "DEU", "D1", "ÄB"}) {
        PsiphonSettings settings;
        settings.egressRegion = region;
        EXPECT_EQ(psiphon.start(app, settings, std::nullopt).error(),
                  region + " is not a two-letter country code; leave it empty for the best available exit");
    }
    EXPECT_EQ(psiphon.status().state, "idle");
    PsiphonSettings blank;
    // Two spaces count as no region, so this start passes the check and gets as far as the lookup,
    // whose error it returns.
    blank.egressRegion = "  ";
    EXPECT_EQ(psiphon.start(app, blank, std::nullopt).error(), "the Psiphon carrier is missing from this installation");
}

} // namespace
