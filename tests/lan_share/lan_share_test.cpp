/*
 * Exercises the LAN share over real loopback sockets: a door listens on one port, takes SOCKS5 and
 * HTTP clients there, and passes their traffic to an upstream SOCKS5 double that maps test host
 * names to loopback servers. The tests write client conversations as raw bytes and compare all
 * that comes back. The fixture only sets up routes, so a test must start the door before it asks
 * for the port or sends anything. Some tests also swap or remove the upstream, or start the door
 * again, while it is running.
 */
#include <gtest/gtest.h>

#include <optional>

#include "http_bridge/loopback_doubles.hpp"
#include "lan_share/lan_share.hpp"
#include "support/fake_app.hpp"

namespace {

using doubles::exchange;
using platform::SocketAddress;
using testing_support::eventually;
using namespace std::chrono_literals;

using doubles::bytes;
// Puts a one-byte length before the text, as SOCKS5 does for host names, user names and passwords:
// "echo.test" becomes a 9 and its nine bytes. The length only holds for texts of up to 255 bytes.
std::string with_length(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

const std::string kGranted = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// "user:pass" in Base64.
const std::string kToken = "dXNlcjpwYXNz";

// Port 0 lets the system choose a free port, so a test does not depend on a fixed one. With both
// sign-in fields left empty the share is open.
LanSettings settings(std::string username = "", std::string password = "", std::uint16_t port = 0) {
    LanSettings s;
    s.enabled = true;
    s.port = port;
    s.username = std::move(username);
    s.password = std::move(password);
    return s;
}

// Members are destroyed in reverse order, so the door, declared last, goes before the upstream and
// the servers behind it.
struct LanShareTest : ::testing::Test {
    testing_support::FakeApp app;
    doubles::Socks5Double socks;
    doubles::HttpOrigin origin;
    doubles::LoopbackServer echo{doubles::echo};
    LanDoor door;

    void SetUp() override {
        socks.route("origin.test", origin.address());
        socks.route("echo.test", echo.address());
    }
    // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
    // start the test goes on with a default status.
    LanShareStatus open(const LanSettings& s) {
        auto status = door.start(socks.address(), s, app.timings());
        EXPECT_TRUE(status.ok()) << status.error();
        return status.ok() ? *status : LanShareStatus{};
    }
    std::uint16_t port() const {
        auto address = door.status().address.value_or(":0");
        return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }
    // The port is looked up on each call, so a request sent after a restart goes to the port the
    // share holds now.
    std::string send(std::string_view request, bool close_sending_side = true) {
        return exchange(SocketAddress::loopback(port()), request, close_sending_side);
    }
    // A CONNECT request (5, 1, 0) with address type 3, a counted host name, and the port in two
    // bytes, high byte first: 0, 7 is port 7.
    std::string connect_echo() { return bytes({5, 1, 0, 3}) + with_length("echo.test") + bytes({0, 7}); }
};

TEST_F(LanShareTest, SocksMethodMustBeTheOneTheShareWants) {
    struct Case {
        bool sign_in;
        std::string offered;
        std::string reply;
    };
    // An offer is a count followed by that many methods: 0 is no sign-in, 2 is user name and
    // password, and 0xFF in the reply means that none will do. A share with a sign-in picks 2 even
    // when 0 is offered too; an open share needs 0 and refuses an offer of 2 alone or of nothing.
    const Case cases[] = {
        {true, bytes({1, 0}), bytes({5, 0xFF})},
        {true, bytes({2, 0, 2}), bytes({5, 2})},
        {false, bytes({1, 2}), bytes({5, 0xFF})},
        {false, bytes({0}), bytes({5, 0xFF})},
        {false, bytes({2, 2, 0}), bytes({5, 0}) + kGranted + "ping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.offered));
        open(c.sign_in ? settings("user", "pass") : settings());
        // The open cases send the CONNECT and "ping" along with the offer, without waiting for the
        // method reply. When the offer is accepted those early bytes must be kept and served; when
        // it is refused they must bring no further reply.
        EXPECT_EQ(send("\x05" + c.offered + (c.sign_in ? "" : connect_echo() + "ping")), c.reply);
    }
}

TEST_F(LanShareTest, SocksSignInIsExact) {
    // Blanks around the configured name and password are dropped, so these settings match "user"
    // and "pass". What the client sends is not trimmed: " user " is refused below.
    open(settings(" user ", "\tpass\n"));
    struct Case {
        int version;
        std::string username;
        std::string password;
        bool accepted;
    };
    // The version is that of the sign-in message, which is 1 and not the 5 of SOCKS itself. The
    // right name and password under version 2 are still refused.
    const Case cases[] = {
        {1, "user", "pass", true},  {1, "User", "pass", false},  {1, " user ", "pass", false},
        {1, "user", "pas", false},  {1, "user", "passs", false}, {1, "", "", false},
        {2, "user", "pass", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + "/" + c.password + " v" + std::to_string(c.version));
        const std::string hello = bytes({5, 1, 2, c.version}) + with_length(c.username) + with_length(c.password);
        // In the reply, 5, 2 picks the method, then 1, 0 accepts the sign-in or 1, 1 refuses it.
        // After a refusal the CONNECT already sent gets no answer.
        EXPECT_EQ(send(hello + connect_echo() + "ping"),
                  c.accepted ? bytes({5, 2, 1, 0}) + kGranted + "ping" : bytes({5, 2, 1, 1}));
    }
}

TEST_F(LanShareTest, EachClientFindsAnUpstreamConnectionGreetedAheadOfIt) {
    // Kept long enough for a loaded machine.
    app.mutable_timings().proxy_upstream_kept_greeted = 60s;
    open(settings());
    // After the first, each client goes on the connection opened while the
    // one before it waited, and opens the next: SOCKS5 and HTTP alike.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(send(bytes({5, 1, 0}) + connect_echo() + "ping"), bytes({5, 0}) + kGranted + "ping");
        EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n", false), origin.reply());
        // Each round serves two clients, and one connection is always open ahead: 3 after the
        // first round, 5 after the second, 7 after the third. The count is polled because the
        // spare one may arrive after the client has its reply.
        EXPECT_TRUE(eventually([&] { return socks.connections() == 2 * n + 1; })) << socks.connections();
    }
}

TEST_F(LanShareTest, SocksRequestsReachTheUpstreamAsHostText) {
    open(settings());
    const std::string hello = bytes({5, 1, 0});
    struct Case {
        std::string request;
        std::string reply;
        std::string upstream_saw; // empty: the upstream is not asked
    };
    // Address type 1 is four IPv4 bytes, 4 is sixteen IPv6 bytes and 3 is a counted name. The
    // upstream is given text, so fifteen zeros and a 1 become "::1", and a byte that is not UTF-8
    // becomes U+FFFD. A target the upstream has no route for ends in reply 5. Commands other than
    // CONNECT get 7 and an unknown address type gets 8, both without asking the upstream.
    const Case cases[] = {
        {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 9}), kGranted, "127.0.0.1:9"},
        {bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9}), kGranted, "::1:9"},
        {bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9}),
         bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "2001:db8::1:9"},
        {bytes({5, 1, 0, 3}) + with_length("echo.test") + bytes({0, 7}) + "ping", kGranted + "ping", "echo.test:7"},
        {bytes({5, 1, 0, 3}) + with_length("bad\xff") + bytes({0, 7}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
         "bad\xEF\xBF\xBD:7"},
        {bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 9}), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
        {bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 9}), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
        {bytes({5, 1, 0, 9, 1, 2}), bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
    };
    // Speaks first and then closes, so a granted connection to an IP literal shows "nine" after
    // the reply although the client sent no payload.
    doubles::LoopbackServer nine([](platform::TcpStream& s) { (void)s.write_all("nine"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        // The double's list of requests grows through the whole loop, so only the difference tells
        // whether this case asked the upstream.
        const auto asked = socks.requests().size();
        // The IPv4 literal reaches a loopback server of the test's own.
        socks.route("127.0.0.1", nine.address());
        socks.route("::1", nine.address());
        std::string want = bytes({5, 0}) + c.reply;
        if (c.upstream_saw == "127.0.0.1:9" || c.upstream_saw == "::1:9") want += "nine";
        EXPECT_EQ(send(hello + c.request), want);
        if (c.upstream_saw.empty()) {
            EXPECT_EQ(socks.requests().size(), asked);
        } else {
            ASSERT_EQ(socks.requests().size(), asked + 1);
            EXPECT_EQ(socks.requests().back(), c.upstream_saw);
        }
    }
}

TEST_F(LanShareTest, HttpSignInIsABasicProxyAuthorizationThatNeverReachesTheOrigin) {
    open(settings("user", "pass"));
    const std::string refused =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Corbellane\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string header;
        bool accepted;
    };
    // The header name matches in any case, and extra blanks around the colon, the scheme and the
    // token are allowed. The token must match exactly, so one more "=" is refused, and a plain
    // Authorization header does not count as a sign-in.
    const Case cases[] = {
        {"", false},
        {"Proxy-Authorization: Basic " + kToken + "\r\n", true},
        {"proxy-authorization:  basic  " + kToken + " \r\n", true},
        {"PROXY-AUTHORIZATION : Basic " + kToken + "\r\n", true},
        {"Proxy-Authorization: BASIC " + kToken + "\r\n", false},
        {"Proxy-Authorization: Basic dXNlcjpwYXNzeA==\r\n", false},
        {"Proxy-Authorization: Basic " + kToken + "=\r\n", false},
        {"Authorization: Basic " + kToken + "\r\n", false},
    };
    // Counts accepted cases only. A refused request that still got through to the origin would
    // make the total wrong at the next accepted one.
    std::size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n" + c.header + "\r\n"),
                  c.accepted ? origin.reply() : refused);
        if (!c.accepted) continue;
        ++served;
        ASSERT_TRUE(eventually([&] { return origin.received().size() == served; }));
        // No sign-in reaches the origin; a bodiless GET goes as one that may be kept.
        EXPECT_EQ(origin.received().back(), "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    }
    // The bytes after the blank line already belong to the tunnel, so "ping" must be passed on and
    // come back after the 200, not be dropped with the head.
    EXPECT_EQ(send("CONNECT echo.test:7 HTTP/1.1\r\nProxy-Authorization: Basic " + kToken + "\r\n\r\nping"),
              "HTTP/1.1 200 Connection established\r\n\r\nping");
    EXPECT_EQ(send("CONNECT echo.test:7 HTTP/1.1\r\n\r\nping"), refused);
}

TEST_F(LanShareTest, HttpSideServesAsTheBridgeButWithABare502) {
    open(settings());
    EXPECT_EQ(send("GET http://nowhere.test/ HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(send("CONNECT nowhere.test HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // A plain proxy request must carry an absolute URL. A bare path names no origin to connect to,
    // so the answer is 400 and not 502.
    EXPECT_EQ(send("GET /index.html HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The first byte, read on its own to choose the protocol, stays at the
    // head of the request line and counts towards the head limit.
    EXPECT_EQ(send("\xC3\xA9 http://origin.test/ HTTP/1.1\r\n\r\n"), origin.reply());
    ASSERT_TRUE(eventually([&] { return origin.received().size() == 1; }));
    // This unknown method goes out with "Connection: close", unlike the bodiless GET in the
    // sign-in test, whose connection may be kept.
    EXPECT_EQ(origin.received()[0], "\xC3\xA9 / HTTP/1.1\r\nConnection: close\r\n\r\n");
    // 0xC3 0xA9 above is one whole UTF-8 character, while 0x80 cannot begin one. A client that
    // opens with it is closed without any reply.
    EXPECT_EQ(send("\x80GET http://origin.test/ HTTP/1.1\r\n\r\n"), "");
    const std::string line = "GET http://origin.test/ HTTP/1.1\r\n";
    // The 7 is "X: " (3 bytes) plus the two closing line ends (4), which makes the head exactly
    // 32768 bytes, the most that is accepted. Taking off 6 instead makes it 32769 and brings the
    // 431.
    EXPECT_EQ(send(line + "X: " + std::string(32768 - line.size() - 7, 'p') + "\r\n\r\n"), origin.reply());
    EXPECT_EQ(send(line + "X: " + std::string(32768 - line.size() - 6, 'p') + "\r\n\r\n"),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The HTTP side keeps connections to origins as the bridge does; they go
// when the share is pointed at another upstream, and with the tunnel down.
TEST_F(LanShareTest, ConnectionsKeptToOriginsGoWhenTheUpstreamChanges) {
    open(settings());
    doubles::KeepingOrigin keeping;
    socks.route("keeping.test", keeping.address());
    const std::string request = "GET http://keeping.test/ HTTP/1.1\r\n\r\n";
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nkept";
    EXPECT_EQ(send(request, false), relayed);
    // The second request reuses the first one's connection to the origin, although each client was
    // told "Connection: close": that header speaks only for the client's side.
    EXPECT_EQ(send(request, false), relayed);
    EXPECT_EQ(keeping.connections(), 1);

    doubles::Socks5Double second;
    second.route("keeping.test", keeping.address());
    door.set_upstream(second.address());
    // The kept connection runs through the old upstream, so it must end at the change, without
    // waiting for a request. The next request then opens a second one through the new upstream.
    EXPECT_TRUE(eventually([&] { return keeping.finished() == 1; }));
    EXPECT_EQ(send(request, false), relayed);
    EXPECT_EQ(keeping.connections(), 2);
    EXPECT_EQ(second.requests().size(), 1u);

    // No upstream stands for the tunnel being down, and the connection kept since the last request
    // goes too.
    door.set_upstream(std::nullopt);
    EXPECT_TRUE(eventually([&] { return keeping.finished() == 2; }));
}

TEST_F(LanShareTest, WithTheTunnelDownClientsAreClosedAtOnce) {
    open(settings());
    // A client that came while the tunnel was up is not dialled for either.
    auto midway = platform::connect_tcp(SocketAddress::loopback(port()), 20s);
    ASSERT_TRUE(midway.ok());
    ASSERT_TRUE(midway->set_read_timeout(20s).ok());
    std::string reply(2, '\0');
    ASSERT_TRUE(midway->write_all(bytes({5, 1, 0})).ok());
    // Reading the two-byte method reply proves that the share has handled the greeting before the
    // upstream is taken away.
    ASSERT_TRUE(midway->read_exact(reply).ok());
    door.set_upstream(std::nullopt);
    ASSERT_TRUE(midway->write_all(connect_echo()).ok());
    EXPECT_EQ(doubles::read_to_end(*midway), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    // A client that comes while the tunnel is down gets no byte at all, neither a method reply nor
    // an HTTP error, whereas the one midway got SOCKS reply 5.
    EXPECT_EQ(send(bytes({5, 1, 0}) + connect_echo()), "");
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(socks.requests().empty());
    // The door was never stopped, so giving it an upstream again is enough to serve clients on the
    // same port.
    door.set_upstream(socks.address());
    EXPECT_EQ(send(bytes({5, 1, 0}) + connect_echo() + "ping"), bytes({5, 0}) + kGranted + "ping");
}

TEST_F(LanShareTest, SignInSettings) {
    struct Case {
        std::string username;
        std::string password;
        std::optional<bool> open; // none: refused
    };
    // Blanks count as empty: two spaces with a tab make an open share, while "user" with a blank
    // password is half a sign-in and is refused.
    const Case cases[] = {
        {"", "", true},
        {"  ", "\t", true},
        {"user", "pass", false},
        {"user", "  ", std::nullopt},
        {"", "pass", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + "/" + c.password);
        // Without this stop, a share left from the case before could still be running, and the
        // check that a refused start leaves nothing running would mean nothing.
        door.stop();
        auto status = door.start(socks.address(), settings(c.username, c.password), app.timings());
        if (!c.open) {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(
                status.error(),
                "a sign-in needs both a user name and a password: fill in both, or clear both to share without one");
            EXPECT_FALSE(door.status().running);
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_TRUE(status->running);
        EXPECT_EQ(status->open, *c.open);
        // No route leaves this machine's test namespace, so the address falls
        // back to loopback; the port is the one the system chose.
        EXPECT_EQ(status->address, "127.0.0.1:" + std::to_string(port()));
        EXPECT_NE(port(), 0);
    }
}

TEST_F(LanShareTest, MovingAndReapplyingAlwaysLeavesTheStatusTrue) {
    // The comma operator starts the share first and reads its port afterwards. The second start
    // asks for port 0 again and must land on another port, after which the first must refuse
    // connections.
    const std::uint16_t first = (open(settings()), port());
    const std::uint16_t second = (open(settings()), port());
    ASSERT_NE(first, second);
    EXPECT_FALSE(platform::connect_tcp(SocketAddress::loopback(first), 20s).ok());

    // Applying again on the port the share holds works, and the new sign-in
    // is in force.
    auto again = door.start(socks.address(), settings("user", "pass", second), app.timings());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->address, "127.0.0.1:" + std::to_string(second));
    EXPECT_EQ(door.status().address, again->address);
    // An offer of no sign-in alone is now refused, so the share no longer works under its earlier
    // open settings.
    EXPECT_EQ(send(bytes({5, 1, 0})), bytes({5, 0xFF}));

    // A port someone else holds is refused and the running share stays.
    doubles::LoopbackServer squatter([](platform::TcpStream&) {});
    auto taken = door.start(socks.address(), settings("", "", squatter.address().port), app.timings());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "port " + std::to_string(squatter.address().port) + " is already in use; pick another");
    EXPECT_EQ(door.status().address, again->address);
    EXPECT_FALSE(door.status().open);

    door.stop();
    EXPECT_EQ(door.status().running, false);
    EXPECT_EQ(door.status().address, std::nullopt);
    EXPECT_FALSE(platform::connect_tcp(SocketAddress::loopback(second), 20s).ok());
}

TEST_F(LanShareTest, SetLanShareRecordsLogsAndNeedsAnUpstream) {
    std::vector<LanSettings> recorded;
    std::vector<std::string> log;
    std::optional<SocketAddress> upstream;
    // The upstream is captured by reference, so assigning it later in the test changes what the
    // next set_lan_share call finds.
    LanShareContext context{[&](const LanSettings& s) { recorded.push_back(s); }, [&] { return upstream; },
                            [&](const std::string& line) { log.push_back(line); }};
    LanSettings off = settings();
    off.enabled = false;

    // Turning sharing off needs no upstream and succeeds with nothing running. It still writes the
    // first "stopped" line of the log.
    auto closed = set_lan_share(door, off, context, app.timings());
    ASSERT_TRUE(closed.ok());
    EXPECT_FALSE(closed->running);

    auto refused = set_lan_share(door, settings("user", "pass"), context, app.timings());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "connect first: there is nothing to share until the tunnel is carrying traffic");

    upstream = socks.address();
    auto signed_share = set_lan_share(door, settings("user", "pass"), context, app.timings());
    ASSERT_TRUE(signed_share.ok()) << signed_share.error();
    auto open_share = set_lan_share(door, settings(), context, app.timings());
    ASSERT_TRUE(open_share.ok()) << open_share.error();
    auto stopped = set_lan_share(door, off, context, app.timings());
    ASSERT_TRUE(stopped.ok());
    EXPECT_FALSE(door.status().running);

    // All five calls record their settings, the refused one included, as recorded[1] shows. The
    // log has only four lines because the refusal writes none.
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_EQ(recorded[1], settings("user", "pass"));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "network sharing stopped",
                       "network sharing open on " + *signed_share->address + ", sign-in required",
                       "network sharing open on " + *open_share->address +
                           " with no sign-in; anyone on this network can use it",
                       "network sharing stopped",
                   }));
}

} // namespace
