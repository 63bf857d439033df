// Core output lines: their level, what they do to the status, and the
// follow-ups once a direct connection is up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "follow_up_fakes.hpp"

namespace {

using core_supervisor::inner_of;

// A supervisor whose status holds a running core's pid, as after a start.
void seat_core(CoreSupervisor& sup, const CoreProfile& profile = CoreProfile{}) {
    // Fields are written straight into the inner state, so no process is started. The connection
    // carries the current generation, and its last value, 2, is the count that CoreLines reads
    // back as `failures`.
    auto& in = inner_of(sup);
    std::lock_guard lock(in.status_mutex);
    in.status.state = "starting";
    // The pid is what makes core lines count: without one, handle_core_line only logs them, as
    // WithoutAPidALineIsOnlyLogged shows. No process is looked up for 42 here.
    in.status.pid = 42;
    in.status.transport = "masque-in-masque";
    // Attempt, message and blocking get values that a ready line must clear, so a reset shows:
    // attempt goes from 3 to 0, the message disappears and blocking turns false.
    in.status.attempt = 3;
    in.status.statusMessage = "Attempt 3 of 8 on MASQUE in MASQUE";
    in.status.blocking = true;
    std::lock_guard connection_lock(in.connection_mutex);
    in.connection = core_supervisor::ActiveConnection{profile, in.generation.load(), 2};
}

// A row names only what its lines change. The defaults are the values expected when a line moves
// nothing: those set by seat_core, plus the SOCKS address of a fresh status. Designated
// initializers must follow the declaration order, so a new field goes where the rows can still
// name it in order.
struct LineCase {
    const char* name;
    std::vector<std::string> lines;
    std::string level; // of the last line
    std::string state = "starting";
    std::string socks = "127.0.0.1:1819";
    std::optional<std::string> endpoint = std::nullopt;
    std::optional<double> latency = std::nullopt;
    std::optional<std::string> last_error = std::nullopt;
    std::string transport = "masque-in-masque";
};

TEST(CoreLines, LevelAndStatusOfEachLine) {
    // This prefix looks like the core's own line start. Rows without it show that phrases are
    // found in bare lines too.
    const std::string ts = "2026-01-01T00:00:00Z  INFO velcor: ";
    const std::vector<LineCase> cases = {
        {.name = "ready",
         .lines = {ts + "socks5 listening on 127.0.0.1:1900"},
         .level = "info",
         .state = "connected",
         .socks = "127.0.0.1:1900"},
        {.name = "ready with an error word",
         .lines = {ts + "socks5 listening on 127.0.0.1:1900 failed"},
         .level = "info"},
        {.name = "first readiness phrase without an address stops the search",
         .lines = {ts + "socks5 server listening on nowhere, socks5 listening on 127.0.0.1:1900"},
         .level = "info"},
        {.name = "readiness keeps a trailing comma",
         .lines = {ts + "socks5 listening on [::1]:1819,"},
         .level = "info"},
        {.name = "ready on IPv6",
         .lines = {"socks5 server listening on [::1]:1900 now"},
         .level = "info",
         .state = "connected",
         .socks = "[::1]:1900"},
        {.name = "WARNING at the start", .lines = {"WARNING slow"}, .level = "warn"},
        {.name = "glued ERROR", .lines = {"xERRORy happened"}, .level = "info"},
        {.name = "Error: with a detail",
         .lines = {"Error: handshake -  the detail  "},
         .level = "info",
         .last_error = "the detail"},
        {.name = "ERROR with two separators",
         .lines = {"t ERROR velcor: a - b - c"},
         .level = "error",
         .last_error = "b - c"},
        {.name = "DEBUG and TRACE", .lines = {" DEBUG x", "t TRACE y"}, .level = "trace"},
        {.name = "rtt in ms with a comma", .lines = {"probe rtt 120ms, ok"}, .level = "info", .latency = 120.0},
        {.name = "rtt in s with a parenthesis", .lines = {"(rtt 1.5s)"}, .level = "info", .latency = 1500.0},
        {.name = "rtt unreadable", .lines = {"rtt 12abcms", "rtt 7"}, .level = "info"},
        {.name = "transport then reconnecting",
         .lines = {"MASQUE transport: HTTP/3 and reconnecting"},
         .level = "info",
         .state = "reconnecting",
         .transport = "masque-h3"},
        {.name = "transport phrase replaces the transport",
         .lines = {ts + "MASQUE transport: HTTP/2"},
         .level = "info",
         .state = "connecting",
         .transport = "masque-h2"},
        {.name = "WireGuard",
         .lines = {"validating WireGuard tunnel"},
         .level = "info",
         .state = "connecting",
         .transport = "wireguard"},
        {.name = "gateway with rtt",
         .lines = {ts + "selected MASQUE gateway 162.159.198.1:443, rtt 42ms"},
         .level = "info",
         .endpoint = "162.159.198.1:443",
         .latency = 42.0},
        {.name = "gateway word no address, later phrase",
         .lines = {"selected MASQUE gateway pending; cached endpoint 1.2.3.4:500"},
         .level = "info",
         .endpoint = "1.2.3.4:500"},
        {.name = "scanning",
         .lines = {ts + "hunting for a working MASQUE gateway"},
         .level = "info",
         .state = "scanning"},
        {.name = "scanning then ready",
         .lines = {"verifying cached", "socks5 listening on 127.0.0.1:1819"},
         .level = "info",
         .state = "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreSupervisor sup;
        seat_core(sup);
        // All lines of a row go to the same supervisor, so their effects add up: "verifying
        // cached" moves the state on first, and the listening line then has to turn it to
        // connected.
        for (const auto& line : c.lines) sup.handle_core_line("stdout", line);
        const auto s = sup.status();
        const auto logs = sup.log().entries();
        // back() on an empty list is undefined, so the test must stop here if nothing was logged.
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back().level, c.level);
        // The newest entry has to be the core's line itself; a supervisor message logged after it
        // would show up here as another stream.
        EXPECT_EQ(logs.back().stream, "stdout");
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.socksAddress, c.socks);
        EXPECT_EQ(s.endpoint, c.endpoint);
        EXPECT_EQ(s.latencyMs, c.latency);
        EXPECT_EQ(s.lastError, c.last_error);
        EXPECT_EQ(s.transport, c.transport);
        // Turning connected resets four things together: blocking, the attempt, the message and
        // the connection's failure count. Any other outcome must leave all four as seat_core set
        // them, even when the state moved to scanning or reconnecting.
        const bool connected = c.state == "connected";
        EXPECT_EQ(s.blocking, !connected);
        EXPECT_EQ(s.attempt, connected ? 0u : 3u);
        EXPECT_EQ(s.statusMessage.has_value(), !connected);
        EXPECT_EQ(inner_of(sup).connection->failures, connected ? 0u : 2u);
    }
}

TEST(CoreLines, GatewayPhraseWithoutAWordEndsTheSearch) {
    // Phrases are tried in a fixed order, not by their place in the line. "selected MASQUE
    // gateway" comes later in the text but is tried before "cached endpoint", and with no word
    // after it the search ends. When a word follows that is no address, as "pending;" in the table
    // above, the search goes on to the next phrase.
    EXPECT_EQ(core_supervisor::parse_gateway_line("cached endpoint 1.2.3.4:500 selected MASQUE gateway "),
              std::nullopt);
    // The closing parenthesis is stripped from the word, while the brackets of the IPv6 address
    // stay.
    EXPECT_EQ(core_supervisor::parse_gateway_line("using cloudflare edge [2606:4700::1]:443)"), "[2606:4700::1]:443");
}

TEST(CoreLines, WithoutAPidALineIsOnlyLogged) {
    CoreSupervisor sup;
    // The line would announce readiness if a pid were set. Its surrounding blanks and the CR LF
    // are trimmed before it is stored.
    sup.handle_core_line("stderr", "  socks5 listening on 127.0.0.1:1900\r\n");
    EXPECT_EQ(sup.status(), CoreStatus::idle());
    ASSERT_EQ(sup.log().entries().size(), 1u);
    EXPECT_EQ(sup.log().entries()[0].message, "socks5 listening on 127.0.0.1:1900");
    EXPECT_EQ(sup.log().entries()[0].stream, "stderr");
}

class FollowUps : public ::testing::Test {
protected:
    // The fakes have to be wired before the first core line, because a ready line runs the
    // follow-ups at once. They write into one shared call list, which is what lets a test check
    // the order across different parts.
    void SetUp() override {
        sup.wire({.system_proxy = calls.system_proxy(),
                  .chain = calls.chain(),
                  .lan_share = calls.lan_share(),
                  .elevation = calls.elevation()});
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        // Core lines are logged under "stdout" and left out here, so only what the supervisor
        // itself said remains.
        for (const auto& e : sup.log().entries())
            if (e.stream == "supervisor") out.push_back(e.level + ": " + e.message);
        return out;
    }
    // Declared before sup, so it is destroyed after it: the wired fakes come from this object.
    fakes::CallLog calls;
    CoreSupervisor sup;
};

TEST_F(FollowUps, RunInOrderOnceAndPointTheProxyAtTheChain) {
    CoreProfile p;
    p.chain.enabled = true;
    p.lanShare.enabled = true;
    p.systemProxy = true;
    seat_core(sup, p);
    sup.handle_core_line("stdout", "socks5 listening on 127.0.0.1:1900");
    // A line that announces nothing moves nothing.
    sup.handle_core_line("stdout", "still up");
    EXPECT_THAT(calls.take(),
                ::testing::ElementsAre("chain.listen_address", "chain.start hops=127.0.0.1:1900 udp=0 port=1819",
                                       "lan.set_upstream 127.0.0.1:7000", "lan.running", "lan.start 127.0.0.1:7000",
                                       "proxy.apply chain 127.0.0.1:7000"));
    EXPECT_THAT(messages(), ::testing::IsSupersetOf({
                                "info: chain listening on 127.0.0.1:7000; every node dials through the tunnel",
                                "info: network sharing open on 192.168.1.5:1080 with no sign-in; anyone on this "
                                "network can use it",
                            }));
}

TEST_F(FollowUps, WithoutTheChainTheProxyFrontsTheTunnel) {
    CoreProfile p;
    p.systemProxy = true;
    p.fullTunnel = true; // not elevated: warned
    seat_core(sup, p);
    sup.handle_core_line("stdout", "socks5 listening on 127.0.0.1:1900");
    sup.handle_core_line("stdout", "rtt 30ms");
    // No chain.start appears, so sharing's upstream and the proxy both get the core's own address.
    // The upstream is set even though sharing is off, but nothing is started for it. The rtt line
    // adds no calls.
    EXPECT_THAT(calls.take(),
                ::testing::ElementsAre("elevation", "chain.listen_address", "lan.set_upstream 127.0.0.1:1900",
                                       "proxy.apply socks 127.0.0.1:1900"));
    // Counted rather than searched for, so that a warning repeated by the second line would be
    // noticed.
    std::size_t warnings = 0;
    for (const auto& m : messages())
        if (m.find("full tunnel is switched on but this copy cannot create a network device") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1u);
}

// A core hop of a chain: its readiness is not the chain's, which says
// "connected" once its last hop carries.
TEST_F(FollowUps, ChainedConnectionLeavesTheFollowUpsToItsOwnStart) {
    CoreProfile p;
    p.carriers = CarrierChain{CarrierKind::psiphon, CarrierKind::velcor};
    p.systemProxy = true;
    seat_core(sup, p);
    sup.handle_core_line("stdout", "socks5 listening on 127.0.0.1:1900");
    // The ready line is kept as ready_core_hop instead of turning the status connected. Both the
    // status and that hop show 1819, not the 1900 of the line, and no follow-up runs although
    // systemProxy is on.
    EXPECT_NE(sup.status().state, "connected");
    EXPECT_EQ(sup.status().socksAddress, "127.0.0.1:1819");
    EXPECT_EQ(inner_of(sup).ready_core_hop()->socks, "127.0.0.1:1819");
    EXPECT_TRUE(calls.take().empty());
}

} // namespace

namespace {

TEST(TunnelExit, HopFromTheStatus) {
    struct Case {
        const char* name;
        std::string state, socks;
        std::optional<std::string> transport, endpoint;
        // An empty hop means that no exit is expected. It decides three checks below: the hop
        // itself, whether chain_hops has a value, and whether an error is logged.
        std::optional<core_supervisor::CarrierHop> hop;
    };
    using core_supervisor::CarrierHop;
    // UDP is false for masque-h3 and true for WireGuard or an unnamed transport. The hop's last
    // field is the endpoint without port and brackets: "[2606:4700::1]:2408" gives "2606:4700::1",
    // and "edge" gives nothing. The idle and host name rows both expect no hop, but only the
    // connected one is an error worth logging.
    const std::vector<Case> cases = {
        {"idle", "idle", "127.0.0.1:1819", std::nullopt, std::nullopt, std::nullopt},
        {"TCP-only transport with a gateway", "connected", "127.0.0.1:1819", "masque-h3", "162.159.198.1:443",
         CarrierHop{"127.0.0.1:1819", false, CarrierKind::velcor, "162.159.198.1"}},
        {"WireGuard carries UDP; IPv6 gateway", "connected", "[::1]:1819", "wireguard", "[2606:4700::1]:2408",
         CarrierHop{"[::1]:1819", true, CarrierKind::velcor, "2606:4700::1"}},
        {"no transport; endpoint not an address", "connected", "127.0.0.1:1819", std::nullopt, "edge",
         CarrierHop{"127.0.0.1:1819", true, CarrierKind::velcor, std::nullopt}},
        {"a host name is no address", "connected", "localhost:1819", "masque-h2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreSupervisor sup;
        {
            // The lock ends with this scope because the calls below read the same status.
            auto& in = inner_of(sup);
            std::lock_guard lock(in.status_mutex);
            in.status.state = c.state;
            in.status.socksAddress = c.socks;
            in.status.transport = c.transport;
            in.status.endpoint = c.endpoint;
        }
        EXPECT_EQ(sup.tunnel_socks_address(), c.hop);
        // With no stored hops, chain_hops answers from the status, so it has a value exactly when
        // the single hop does.
        EXPECT_EQ(sup.chain_hops().has_value(), c.hop.has_value());
        const bool warned = !sup.log().entries().empty() && sup.log().entries().back().level == "error";
        EXPECT_EQ(warned, c.state == "connected" && !c.hop);
    }
}

TEST(TunnelExit, ChainedConnectionHopsAreAnsweredAsStored) {
    CoreSupervisor sup;
    const std::vector<core_supervisor::CarrierHop> hops = {
        {"127.0.0.1:4000", false, CarrierKind::psiphon, std::nullopt},
        {"127.0.0.1:1819", true, CarrierKind::velcor, std::nullopt}};
    {
        auto& in = inner_of(sup);
        std::lock_guard lock(in.hops_mutex);
        in.hops = hops;
    }
    // The status was never touched and is not connected, so this answer can only come from the
    // stored list, in its order.
    EXPECT_EQ(sup.chain_hops(), hops);
    ASSERT_TRUE(sup.stop_all());
    EXPECT_EQ(sup.chain_hops(), std::nullopt); // a stop forgets them
}

} // namespace
