// The bridge and the LAN share against clients that try to wear them down:
// heads sent a byte at a time, connections that never sign in, a vanished
// peer, and guessed passwords.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "http_bridge/head_gatherer.hpp"
#include "http_bridge/http_bridge.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "lan_share/lan_share.hpp"
#include "lan_share/lan_share_internal.hpp"
#include "platform/open_files.hpp"
#include "support/fake_app.hpp"

namespace {

using platform::SocketAddress;
using platform::TcpStream;
using testing_support::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using doubles::bytes;
std::string with_length(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

LanSettings share_settings(std::string username = "", std::string password = "") {
    LanSettings s;
    s.enabled = true;
    s.port = 0;
    s.username = std::move(username);
    s.password = std::move(password);
    return s;
}

std::uint16_t port_of(const LanDoor& door) {
    auto address = door.status().address.value_or(":0");
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TcpStream connect_to(SocketAddress at) {
    auto c = platform::connect_tcp(at, 20s);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(c).value() : TcpStream();
}

// True once the peer has closed (or reset) the connection, waited for at most
// `limit`.
bool closed_within(TcpStream& s, std::chrono::milliseconds limit) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(s.fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// Sends `request` and answers the first `size` bytes back (the tunnel stays
// open past them).
std::string socks_exchange(const SocketAddress& from, const SocketAddress& to, const std::string& request,
                           std::size_t size) {
    TcpStream c = doubles::connect_from(from, to);
    std::string back(size, '\0');
    if (!c.valid() || !c.set_read_timeout(20s).ok() || !c.write_all(request).ok() || !c.read_exact(back).ok())
        return "no answer";
    return back;
}

struct HostileClients : ::testing::Test {
    testing_support::FakeApp app;
    doubles::Socks5Double socks;
    doubles::HttpOrigin origin;
    doubles::LoopbackServer echo{doubles::echo};
    // Reads a request and never answers it.
    doubles::LoopbackServer quiet_origin{[](TcpStream& s) {
        std::array<char, 512> scratch;
        for (auto n = s.read_some(scratch); n && *n > 0; n = s.read_some(scratch)) {}
    }};
    std::optional<HttpBridge> bridge;
    LanDoor open_share;
    LanDoor signed_share;
    std::mutex log_mutex;
    std::vector<std::string> warnings;        // the signed-in share's
    std::vector<std::string> bridge_warnings; // the bridge's

    void SetUp() override {
        socks.route("origin.test", origin.address());
        socks.route("echo.test", echo.address());
        socks.route("silent.test", quiet_origin.address());
        signed_share.set_warning_log([this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            warnings.push_back(line);
        });
    }
    void start(const app::Timings& timings) {
        auto started = HttpBridge::start(socks.address(), timings, [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            bridge_warnings.push_back(line);
        });
        ASSERT_TRUE(started.ok()) << started.error();
        bridge.emplace(std::move(started).value());
        ASSERT_TRUE(open_share.start(socks.address(), share_settings(), timings).ok());
        ASSERT_TRUE(signed_share.start(socks.address(), share_settings("user", "pass"), timings).ok());
    }
    SocketAddress open_at() const { return SocketAddress::loopback(port_of(open_share)); }
    SocketAddress signed_at() const { return SocketAddress::loopback(port_of(signed_share)); }
    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex);
        return warnings;
    }
    std::vector<std::string> bridge_logged() {
        std::lock_guard lock(log_mutex);
        return bridge_warnings;
    }
    // A CONNECT tunnel to the echo server, open and checked.
    TcpStream tunnel(SocketAddress at) {
        TcpStream t = connect_to(at);
        EXPECT_TRUE(t.set_read_timeout(20s).ok());
        EXPECT_TRUE(t.write_all("CONNECT echo.test:7 HTTP/1.1\r\n\r\n").ok());
        std::string reply(39, '\0');
        EXPECT_TRUE(t.read_exact(reply).ok());
        EXPECT_EQ(reply, "HTTP/1.1 200 Connection established\r\n\r\n");
        return t;
    }
    static bool echoes(TcpStream& t) {
        std::string back(4, '\0');
        return t.write_all("ping").ok() && t.read_exact(back).ok() && back == "ping";
    }
};

TEST_F(HostileClients, AHeadSentAByteAtATimeIsClosedAtItsDeadline) {
    start(app.timings());
    const auto deadline = app.timings().proxy_client_head_deadline;
    struct Case {
        const char* what;
        bool signed_in_share;
        SocketAddress (HostileClients::*share)() const; // nullptr: the bridge
        std::string opening;
        std::size_t reply_bytes; // what the listener answers before the trickle
    };
    const Case cases[] = {
        {"bridge head", false, nullptr, "GET http://origin.test/ HTTP/1.1\r\nX-Slow: ", 0},
        {"share head", false, &HostileClients::open_at, "GET http://origin.test/ HTTP/1.1\r\nX-Slow: ", 0},
        {"SOCKS5 greeting", false, &HostileClients::open_at, bytes({5, 255}), 0},
        {"SOCKS5 sign-in", true, &HostileClients::signed_at, bytes({5, 1, 2, 1, 255}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpStream slow = connect_to(c.share ? (this->*c.share)() : bridge->address());
        ASSERT_TRUE(slow.write_all(c.opening).ok());
        std::string reply(c.reply_bytes, '\0');
        ASSERT_TRUE(slow.set_read_timeout(20s).ok());
        ASSERT_TRUE(slow.read_exact(reply).ok());
        // One byte well within any one read's patience, until the listener
        // gives up or ten deadlines have passed.
        const auto started = Clock::now();
        bool gone = false;
        while (!gone && Clock::now() - started < 10 * deadline)
            gone = !slow.write_all("a").ok() || closed_within(slow, deadline / 15);
        EXPECT_TRUE(gone) << "still open after ten deadlines";
    }
}

// Connections begun and never finished, kept up as fast as the listener
// closes them: a new client is served all the same, tunnels already admitted
// stay, and each flooding address is named once (the bridge's one program
// once, however many of its connections were closed).
TEST_F(HostileClients, ClientsThatNeverFinishNeverLockOthersOut) {
    auto limit = platform::raise_open_file_limit();
    if (!limit || *limit < 4096) GTEST_SKIP() << "this test needs more than 4096 descriptors";
    // Long head deadlines: nothing here is closed by them.
    app.mutable_timings().proxy_client_head_deadline = 120s;
    start(app.timings());
    TcpStream established = tunnel(open_at());
    const std::string http_signed_in =
        "GET http://origin.test/ HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
    const std::string socks_signed_in = bytes({5, 1, 2, 1}) + with_length("user") + with_length("pass") +
                                        bytes({5, 1, 0, 3}) + with_length("echo.test") + bytes({0, 7}) + "ping";
    const std::string socks_granted = bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "ping";
    struct Case {
        const char* what;
        bool share; // else the bridge, where every client has one address
        std::size_t hosts;
        std::size_t each;
        std::size_t places; // the listener's for clients not yet admitted
    };
    const Case cases[] = {{"share, 20 hosts of 20", true, 20, 20, http_bridge::kUnadmittedBound},
                          {"bridge, one program of 2,000", false, 1, 2000, http_bridge::kGatheredBound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SocketAddress at = c.share ? signed_at() : bridge->address();
        std::vector<std::vector<TcpStream>> flood(c.hosts);
        auto from = [](std::size_t host) {
            return SocketAddress::v4(127, 0, 0, static_cast<std::uint8_t>(1 + host), 0);
        };
        // Opens again every one the listener has closed.
        auto refill = [&] {
            for (std::size_t h = 0; h < c.hosts; ++h) {
                std::erase_if(flood[h], [](TcpStream& s) { return closed_within(s, 0ms); });
                while (flood[h].size() < c.each) {
                    flood[h].push_back(doubles::connect_from(from(h), at));
                    ASSERT_TRUE(flood[h].back().valid());
                    (void)flood[h].back().write_all("G"); // a head begun, never ended
                }
            }
        };
        refill();
        // The listener holds no more than its places.
        ASSERT_TRUE(eventually([&] {
            std::size_t open = 0;
            for (auto& host : flood)
                for (auto& s : host) open += !closed_within(s, 0ms);
            return open <= c.places;
        }));
        const auto client = SocketAddress::v4(127, 0, 0, 200, 0);
        int served = 0;
        const int tries = 20;
        for (int i = 0; i < tries; ++i) {
            refill();
            if (!c.share)
                served +=
                    doubles::exchange_from(client, at, "GET http://origin.test/ HTTP/1.1\r\n\r\n") == origin.reply();
            else if (i % 2 == 0) served += doubles::exchange_from(client, at, http_signed_in) == origin.reply();
            else served += socks_exchange(client, at, socks_signed_in, socks_granted.size()) == socks_granted;
        }
        EXPECT_GE(served, tries * 9 / 10) << served << " of " << tries << " served";
        EXPECT_TRUE(echoes(established));
    }
    // Every flooding address of the share once, and the client's never.
    auto lines = logged();
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int host = 1; host <= 20; ++host)
        expected.push_back("too many unfinished connections to the network share from 127.0.0." + std::to_string(host) +
                           "; the ones waiting longest are being closed to make room");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(bridge_logged(), std::vector<std::string>{"too many unfinished connections to the local HTTP proxy; the "
                                                        "ones waiting longest are being closed to make room"});
}

// Every place a head can end before its blank line, in each way its input
// can end: the client half-closes, closes, or stays until the listener
// closes it for newer clients. None is answered, and nothing of it reaches
// the core (the SOCKS5 listener) or an origin.
TEST_F(HostileClients, AHeadCutShortReachesNeitherTheCoreNorTheOrigin) {
    auto limit = platform::raise_open_file_limit();
    if (!limit || *limit < 4096) GTEST_SKIP() << "this test needs more than 4096 descriptors";
    app.mutable_timings().proxy_client_head_deadline = 120s; // none is closed by its deadline
    start(app.timings());
    // Each head names targets of its own, so one that got through says which.
    const std::vector<std::string> heads = [] {
        std::vector<std::string> h;
        for (int n = 0; n < 2; ++n) {
            h.push_back("POST http://post-" + std::to_string(n) +
                        ".test/p HTTP/1.1\r\nHost: post.test\r\nContent-Length: 4\r\n\r\nbody");
            h.push_back("CONNECT connect-" + std::to_string(n) + ".test:7 HTTP/1.1\r\nHost: connect.test\r\n\r\n");
        }
        return h;
    }();
    for (int n = 0; n < 2; ++n) {
        socks.route("post-" + std::to_string(n) + ".test", origin.address());
        socks.route("connect-" + std::to_string(n) + ".test", echo.address());
    }
    // Inside the request line, between its CR and LF, after it, inside a
    // header line, after one (for the POST, before its length), between the
    // blank line's CR and LF.
    auto cuts = [](const std::string& head) {
        const auto line_end = head.find("\r\n");
        const auto header_end = head.find("\r\n", line_end + 2);
        return std::vector<std::size_t>{head.find(" HTTP/1.1"), line_end + 1,   line_end + 2,
                                        line_end + 6,           header_end + 2, head.find("\r\n\r\n") + 3};
    };
    enum class End { half_close, close, closed_by_listener };
    struct Way {
        const char* what;
        SocketAddress at;
        End end;
        std::size_t fillers; // newer clients that take the cut ones' places
    };
    const Way ways[] = {
        {"bridge, half-closed", bridge->address(), End::half_close, 0},
        {"bridge, closed", bridge->address(), End::close, 0},
        {"bridge, closed by the listener", bridge->address(), End::closed_by_listener, http_bridge::kGatheredBound},
        {"share, half-closed", open_at(), End::half_close, 0},
        {"share, closed", open_at(), End::close, 0},
        {"share, closed by the listener", open_at(), End::closed_by_listener, http_bridge::kUnadmittedPerAddress},
    };
    const int fds_before = doubles::open_descriptors();
    const auto from = SocketAddress::v4(127, 0, 0, 9, 0);
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        std::vector<TcpStream> cut;
        for (const auto& head : heads)
            for (std::size_t at : cuts(head)) {
                cut.push_back(doubles::connect_from(from, way.at));
                ASSERT_TRUE(cut.back().valid());
                ASSERT_TRUE(cut.back().set_read_timeout(20s).ok());
                ASSERT_TRUE(cut.back().write_all(head.substr(0, at)).ok());
                if (way.end == End::half_close) cut.back().shutdown_write();
                if (way.end == End::close) cut.back().close();
            }
        std::vector<TcpStream> fillers;
        for (std::size_t i = 0; i < way.fillers; ++i) {
            fillers.push_back(doubles::connect_from(from, way.at));
            ASSERT_TRUE(fillers.back().valid());
            (void)fillers.back().write_all("G"); // a head begun, never ended
        }
        for (std::size_t i = 0; i < cut.size(); ++i) {
            if (!cut[i].valid()) continue; // closed by the client itself
            EXPECT_EQ(doubles::read_to_end(cut[i]), "") << "cut head " << i;
        }
    }
    // Every client's thread is done with it once its descriptors are closed.
    EXPECT_TRUE(eventually([&] { return doubles::open_descriptors() <= fds_before; }, 60s))
        << doubles::open_descriptors() << " descriptors open, " << fds_before << " before";
    EXPECT_EQ(socks.requests(), std::vector<std::string>{});
    EXPECT_EQ(origin.received(), std::vector<std::string>{});
}

// Past the listener's places, a place goes from the address holding the
// most: a quiet host's one unfinished request stays while the hosts that
// flood keep only some of theirs, and it is served once it ends.
TEST_F(HostileClients, TheListenersBoundTakesFromTheAddressHoldingTheMost) {
    auto limit = platform::raise_open_file_limit();
    if (!limit || *limit < 4096) GTEST_SKIP() << "this test needs more than 4096 descriptors";
    app.mutable_timings().proxy_client_head_deadline = 120s;
    start(app.timings());
    TcpStream quiet = doubles::connect_from(SocketAddress::v4(127, 0, 0, 100, 0), open_at());
    ASSERT_TRUE(quiet.set_read_timeout(20s).ok());
    ASSERT_TRUE(quiet.write_all("GET http://origin.test/ HTTP/1.1\r\n").ok());
    // Twenty hosts with all the places each may have: more than the listener's.
    std::vector<TcpStream> flood;
    for (std::uint8_t host = 1; host <= 20; ++host)
        for (std::size_t i = 0; i < http_bridge::kUnadmittedPerAddress; ++i) {
            flood.push_back(doubles::connect_from(SocketAddress::v4(127, 0, 0, host, 0), open_at()));
            ASSERT_TRUE(flood.back().valid());
            (void)flood.back().write_all("G"); // a head begun, never ended
        }
    ASSERT_TRUE(eventually([&] {
        std::size_t open = 0;
        for (auto& c : flood) open += !closed_within(c, 0ms);
        return open < http_bridge::kUnadmittedBound;
    }));
    ASSERT_TRUE(quiet.write_all("\r\n").ok());
    EXPECT_EQ(doubles::read_to_end(quiet), origin.reply());
}

// One LAN host that opens connections and never signs in takes only the
// places of its own address: a client from another address signs in and is
// served, tunnels already admitted stay, and the host is named in one warning.
TEST_F(HostileClients, OneHostsUnfinishedConnectionsLeaveOtherHostsServed) {
    auto limit = platform::raise_open_file_limit();
    if (!limit || *limit < 4096) GTEST_SKIP() << "this test needs more than 4096 descriptors";
    app.mutable_timings().proxy_client_head_deadline = 120s;
    start(app.timings());
    const auto flooding = SocketAddress::v4(127, 0, 0, 1, 0);
    TcpStream established = doubles::connect_from(flooding, signed_at());
    ASSERT_TRUE(established.set_read_timeout(20s).ok());
    ASSERT_TRUE(established
                    .write_all(bytes({5, 1, 2, 1}) + with_length("user") + with_length("pass") + bytes({5, 1, 0, 3}) +
                               with_length("echo.test") + bytes({0, 7}))
                    .ok());
    std::string granted(14, '\0');
    ASSERT_TRUE(established.read_exact(granted).ok());
    ASSERT_TRUE(echoes(established));

    std::vector<TcpStream> flood;
    for (int i = 0; i < 2000; ++i) {
        flood.push_back(doubles::connect_from(flooding, signed_at()));
        ASSERT_TRUE(flood.back().valid()) << i;
        (void)flood.back().write_all("G"); // a head begun, never ended
    }
    // The share has turned the flood away, all but the places of its address.
    ASSERT_TRUE(eventually(
        [&] {
            std::size_t open = 0;
            for (auto& c : flood) open += !closed_within(c, 0ms);
            return open == http_bridge::kUnadmittedPerAddress;
        },
        60s));

    const auto other_host = SocketAddress::v4(127, 0, 0, 2, 0);
    EXPECT_EQ(
        doubles::exchange_from(other_host, signed_at(),
                               "GET http://origin.test/ HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"),
        origin.reply());
    TcpStream socks_client = doubles::connect_from(other_host, signed_at());
    ASSERT_TRUE(socks_client.set_read_timeout(20s).ok());
    ASSERT_TRUE(socks_client
                    .write_all(bytes({5, 1, 2, 1}) + with_length("user") + with_length("pass") + bytes({5, 1, 0, 3}) +
                               with_length("echo.test") + bytes({0, 7}))
                    .ok());
    ASSERT_TRUE(socks_client.read_exact(granted).ok());
    EXPECT_EQ(granted, bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(echoes(socks_client));
    EXPECT_TRUE(echoes(established));
    EXPECT_EQ(logged(), std::vector<std::string>{"too many unfinished connections to the network share from 127.0.0.1; "
                                                 "the ones waiting longest are being closed to make room"});
}

// The relay's own sockets: the client leg accepted on `listener_port`, and
// the upstream leg whose peer is the SOCKS5 listener.
struct Legs {
    std::vector<int> client;
    std::vector<int> upstream;
};
std::optional<std::pair<std::uint32_t, std::uint16_t>> ipv4_name(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET) return std::nullopt;
    return std::pair{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

Legs relay_legs(std::uint16_t listener_port, const SocketAddress& socks) {
    Legs legs;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return legs;
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        struct stat st {};
        if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        auto local = ipv4_name(fd, false);
        auto peer = ipv4_name(fd, true);
        if (!local || !peer) continue;
        if (local->second == listener_port) legs.client.push_back(fd);
        else if (peer->first == 0x7f000001 && peer->second == socks.port && local->second != socks.port)
            legs.upstream.push_back(fd);
    }
    closedir(d);
    return legs;
}

TEST_F(HostileClients, BothRelayLegsProbeASilentPeer) {
    start(app.timings());
    const int idle_s =
        static_cast<int>(std::chrono::ceil<std::chrono::seconds>(app.timings().proxy_keepalive_idle).count());
    TcpStream through_bridge = tunnel(bridge->address());
    TcpStream through_share = connect_to(open_at());
    ASSERT_TRUE(through_share.set_read_timeout(20s).ok());
    ASSERT_TRUE(through_share.write_all(bytes({5, 1, 0, 5, 1, 0, 3}) + with_length("echo.test") + bytes({0, 7})).ok());
    std::string granted(12, '\0');
    ASSERT_TRUE(through_share.read_exact(granted).ok());
    ASSERT_TRUE(echoes(through_bridge));
    ASSERT_TRUE(echoes(through_share));

    for (std::uint16_t port : {bridge->address().port, port_of(open_share)}) {
        SCOPED_TRACE(port);
        Legs legs = relay_legs(port, socks.address());
        ASSERT_FALSE(legs.client.empty());
        ASSERT_FALSE(legs.upstream.empty());
        for (int fd : legs.client) {
            int on = 0, idle = 0;
            socklen_t len = sizeof on;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
            EXPECT_EQ(on, 1) << "client leg";
            len = sizeof idle;
            ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
            EXPECT_EQ(idle, idle_s) << "client leg";
            // A reply written in two pieces must not wait for the client's
            // delayed acknowledgement.
            int no_delay = 0;
            len = sizeof no_delay;
            ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
            EXPECT_EQ(no_delay, 1) << "client leg";
        }
        // The bridge's and the share's upstream legs, among them this one's.
        // Connections the listeners keep greeted for their next request carry
        // nothing and are closed within a short while; a leg that carries
        // never stops probing, so every one left must probe.
        std::size_t probing = 0;
        EXPECT_TRUE(eventually([&] {
            legs = relay_legs(port, socks.address());
            probing = 0;
            for (int fd : legs.upstream) {
                int on = 0;
                socklen_t len = sizeof on;
                if (getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) == 0) probing += on != 0;
            }
            return probing == legs.upstream.size();
        })) << probing
            << " of " << legs.upstream.size() << " upstream legs probe";
        EXPECT_GE(probing, 2u) << "the bridge's tunnel and the share's";
    }
}

// A plain request whose origin keeps quiet: its upstream leg is probed as well,
// so a vanished origin does not hold the request for ever.
TEST_F(HostileClients, APlainRequestsSilentOriginIsProbed) {
    start(app.timings());
    for (std::uint16_t port : {bridge->address().port, port_of(open_share)}) {
        SCOPED_TRACE(port);
        TcpStream client = connect_to(SocketAddress::loopback(port));
        ASSERT_TRUE(client.write_all("GET http://silent.test/ HTTP/1.1\r\nHost: silent.test\r\n\r\n").ok());
        EXPECT_TRUE(testing_support::eventually([&] {
            Legs legs = relay_legs(port, socks.address());
            for (int fd : legs.upstream) {
                int on = 0;
                socklen_t len = sizeof on;
                if (getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) == 0 && on == 1) return true;
            }
            return false;
        }));
    }
}

TEST_F(HostileClients, GuessedPasswordsAreSlowedAndLoggedOnceWhileTheRightOneWorks) {
    auto& t = app.mutable_timings();
    t.lan_sign_in_delay_step = 250ms;
    t.lan_sign_in_delay_cap = 1000ms;
    t.lan_sign_in_memory = 120s;
    start(app.timings());
    const std::string connect_echo = bytes({5, 1, 0, 3}) + with_length("echo.test") + bytes({0, 7});
    auto socks_sign_in = [&](const std::string& password) {
        return doubles::exchange(
            signed_at(), bytes({5, 1, 2, 1}) + with_length("user") + with_length(password) + connect_echo + "ping",
            true);
    };
    auto http_sign_in = [&](const std::string& header) {
        return doubles::exchange(signed_at(), "GET http://origin.test/ HTTP/1.1\r\n" + header + "\r\n", true);
    };
    auto timed = [](const std::function<std::string()>& attempt) {
        const auto started = Clock::now();
        std::string answer = attempt();
        return std::pair{answer, Clock::now() - started};
    };
    const std::string wrong_socks = bytes({5, 2, 1, 1});
    const std::string refused_http =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Corbellane\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";

    // A browser's first try carries no sign-in: that is no wrong password.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(http_sign_in(""), refused_http);
    EXPECT_TRUE(logged().empty());

    // A few wrong ones are answered at once and the third starts a burst.
    EXPECT_EQ(socks_sign_in("guess1"), wrong_socks);
    EXPECT_EQ(http_sign_in("Proxy-Authorization: Basic dXNlcjpndWVzczI=\r\n"), refused_http);
    EXPECT_EQ(socks_sign_in("guess3"), wrong_socks);
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0],
              "repeated wrong sign-ins to the network share from 127.0.0.1; its answers are being slowed down");

    // From then on each answer waits longer: 250, 500, 1000 ms, and no longer.
    const std::chrono::milliseconds waits[] = {250ms, 500ms, 1000ms, 1000ms};
    for (auto wait : waits) {
        auto [answer, took] = timed([&] { return socks_sign_in("guess"); });
        EXPECT_EQ(answer, wrong_socks);
        EXPECT_GE(took, wait);
    }
    auto [http_answer, http_took] = timed([&] { return http_sign_in("Proxy-Authorization: Basic Z3Vlc3M=\r\n"); });
    EXPECT_EQ(http_answer, refused_http);
    EXPECT_GE(http_took, 1000ms);
    EXPECT_EQ(logged().size(), 1u) << "one warning per burst";

    // The right password still gets in (after the same wait), and ends the
    // burst: the sign-ins right after it are not held, where a slowed one
    // would wait the whole cap.
    const std::string granted = bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "ping";
    auto [right, right_took] = timed([&] { return socks_sign_in("pass"); });
    EXPECT_EQ(right, granted);
    EXPECT_GE(right_took, 1000ms);
    auto [http_right, http_right_took] =
        timed([&] { return http_sign_in("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"); });
    EXPECT_EQ(http_right, origin.reply());
    EXPECT_LT(http_right_took, t.lan_sign_in_delay_cap);
    auto [again, again_took] = timed([&] { return socks_sign_in("pass"); });
    EXPECT_EQ(again, granted);
    EXPECT_LT(again_took, t.lan_sign_in_delay_cap);
}

// Fifty-nine addresses guessing at once get about the guesses one gets, not
// fifty-nine times as many: their answers take turns over the share. An
// address that signed in before, a new one, and one that mistyped once
// still get in while it goes on.
TEST_F(HostileClients, ManyAddressesGuessingShareOneBudget) {
    auto limit = platform::raise_open_file_limit();
    if (!limit || *limit < 4096) GTEST_SKIP() << "this test needs more than 4096 descriptors";
    auto& t = app.mutable_timings();
    t.lan_sign_in_delay_step = 25ms;
    t.lan_sign_in_delay_cap = 400ms;
    t.lan_sign_in_turn = 25ms;
    t.lan_sign_in_memory = 120s;
    t.proxy_client_head_deadline = 120s;
    start(app.timings());
    const std::string connect_echo = bytes({5, 1, 0, 3}) + with_length("echo.test") + bytes({0, 7});
    auto sign_in = [&](std::uint8_t host, const std::string& password) {
        return socks_exchange(SocketAddress::v4(127, 0, 0, host, 0), signed_at(),
                              bytes({5, 1, 2, 1}) + with_length("user") + with_length(password) + connect_echo, 4);
    };
    const std::string wrong = bytes({5, 2, 1, 1});
    const std::string right = bytes({5, 2, 1, 0});
    ASSERT_EQ(sign_in(200, "pass"), right); // a phone that has signed in before

    constexpr int kAddresses = 59;
    constexpr int kEach = 4; // guesses in flight from each address
    const auto window = 2s;
    std::atomic<int> answered{0};
    const auto until = Clock::now() + window;
    {
        std::vector<std::jthread> guessers;
        for (int a = 1; a <= kAddresses; ++a)
            for (int k = 0; k < kEach; ++k)
                guessers.emplace_back([&, host = static_cast<std::uint8_t>(a)] {
                    while (Clock::now() < until)
                        if (sign_in(host, "guess") == wrong && Clock::now() <= until) ++answered;
                });
        // Once every address has guessed, the share takes turns.
        ASSERT_TRUE(eventually([&] { return answered.load() >= kAddresses; }));
        EXPECT_EQ(sign_in(200, "pass"), right) << "the phone that signed in before";
        EXPECT_EQ(sign_in(201, "pass"), right) << "a new address";
        EXPECT_EQ(sign_in(202, "typo"), wrong);
        EXPECT_EQ(sign_in(202, "pass"), right) << "the one that mistyped, at its turn";
    }
    // Each address's first guess, and one a turn after the share's free ones;
    // one address alone gets as many from its places once its delay is at
    // its cap (16 places a 400 ms delay: one a 25 ms turn).
    const int most =
        kAddresses + lan_share::SignInGuard::kShareFreeFailures + static_cast<int>(window / t.lan_sign_in_turn) + 1;
    EXPECT_LE(answered.load(), most) << "wrong guesses answered in " << window.count() << " s";
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "wrong sign-ins to the network share from several addresses; the answers to those guessing "
                         "now take turns"),
              1)
        << "said once for the burst";
    std::printf("[figures] %d addresses guessing: %d wrong guesses answered in %lld s (at most %d)\n", kAddresses,
                answered.load(), static_cast<long long>(window.count()), most);
}

// After its quiet spell a burst is over: the next wrong guess is answered at
// once, as the first of a new burst, and that burst is logged again.
TEST(SignInGuard, ABurstIsForgottenAfterItsQuietSpell) {
    app::Timings t;
    t.lan_sign_in_delay_step = 250ms;
    t.lan_sign_in_delay_cap = 1000ms;
    t.lan_sign_in_memory = 1000ms;
    std::vector<std::string> warnings;
    lan_share::SignInGuard guard(t, [&](const std::string& line) { warnings.push_back(line); });
    const std::string guessing = "192.168.1.7";
    for (int i = 0; i < lan_share::SignInGuard::kFreeFailures; ++i) guard.failed(guessing);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_GT(guard.delay_for(guessing), 0ms);
    EXPECT_EQ(guard.delay_for("192.168.1.8"), 0ms) << "another address is not slowed";

    ASSERT_TRUE(eventually([&] { return guard.delay_for(guessing) == 0ms; }));
    guard.failed(guessing);
    EXPECT_EQ(guard.delay_for(guessing), 0ms) << "the first wrong guess of a new burst";
    for (int i = 1; i < lan_share::SignInGuard::kFreeFailures; ++i) guard.failed(guessing);
    EXPECT_EQ(warnings.size(), 2u) << "the new burst is logged";
    EXPECT_GT(guard.delay_for(guessing), 0ms);
}

} // namespace
