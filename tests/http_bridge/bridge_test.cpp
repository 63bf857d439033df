#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "http_bridge/http_bridge.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "support/fake_app.hpp"

namespace {

using doubles::exchange;
using testing_support::eventually;
using namespace std::chrono_literals;

const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct BridgeTest : ::testing::Test {
    testing_support::FakeApp app;
    doubles::Socks5Double socks;
    doubles::HttpOrigin origin;
    doubles::HttpOrigin other{"the other origin"};
    doubles::LoopbackServer echo{doubles::echo};
    std::optional<HttpBridge> bridge;

    void SetUp() override {
        socks.route("origin.test", origin.address());
        socks.route("other.test", other.address());
        socks.route("echo.test", echo.address());
        auto started = HttpBridge::start(socks.address(), app.timings());
        ASSERT_TRUE(started.ok()) << started.error();
        bridge.emplace(std::move(started).value());
    }
    std::string send(std::string_view request, bool close_sending_side = false) {
        return exchange(bridge->address(), request, close_sending_side);
    }
    // What the origin was sent on its one connection.
    std::string origin_saw() {
        EXPECT_TRUE(eventually([&] { return origin.received().size() == 1; }));
        auto r = origin.received();
        return r.empty() ? "" : r[0];
    }
};

TEST_F(BridgeTest, ListensOnLoopback) {
    EXPECT_EQ(bridge->address().ip_text(), "127.0.0.1");
    EXPECT_NE(bridge->address().port, 0);
}

TEST_F(BridgeTest, ConnectOpensATunnelAndKeepsBytesSentBeforeTheReply) {
    for (std::string head :
         {"CONNECT echo.test:443 HTTP/1.1\r\nHost: echo.test:443\r\n\r\n", "connect echo.test\r\n\r\n"}) {
        SCOPED_TRACE(head);
        // A client that does not wait for the reply: its first bytes arrive
        // with the head.
        EXPECT_EQ(send(head + "early bytes", true), "HTTP/1.1 200 Connection established\r\n\r\nearly bytes");
    }
    EXPECT_EQ(socks.requests(), (std::vector<std::string>{"echo.test:443", "echo.test:443"}));
}

TEST_F(BridgeTest, EachRequestFindsAnUpstreamConnectionGreetedAheadOfIt) {
    // Kept long enough for a loaded machine.
    app.mutable_timings().proxy_upstream_kept_greeted = 60s;
    bridge.reset();
    auto started = HttpBridge::start(socks.address(), app.timings());
    ASSERT_TRUE(started.ok()) << started.error();
    bridge.emplace(std::move(started).value());
    // After the first, each request goes on the connection opened while the
    // one before it waited, and opens the next.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), origin.reply());
        EXPECT_EQ(send("CONNECT echo.test:443 HTTP/1.1\r\n\r\nping", true),
                  "HTTP/1.1 200 Connection established\r\n\r\nping");
        EXPECT_TRUE(eventually([&] { return socks.connections() == 2 * n + 1; })) << socks.connections();
    }
}

TEST_F(BridgeTest, PlainRequestsAreRewrittenToOriginForm) {
    struct Case {
        std::string request_line;
        std::string forwarded_line;
        std::string socks_target;
    };
    const Case cases[] = {
        {"GET http://origin.test/a?b=1 HTTP/1.0", "GET /a?b=1 HTTP/1.1", "origin.test:80"},
        {"GET http://origin.test HTTP/1.1", "GET / HTTP/1.1", "origin.test:80"},
        {"DELETE HTTP://origin.test:8080/x HTTP/1.1", "DELETE /x HTTP/1.1", "origin.test:8080"},
        {"get  http://origin.test/y", "get /y HTTP/1.1", "origin.test:80"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.request_line);
        EXPECT_EQ(send(c.request_line + "\r\nHost: origin.test\r\n\r\n"), origin.reply());
        ASSERT_TRUE(eventually([&] { return origin.received().size() == i + 1; }));
        // A bodiless GET may be kept; the others are the last on their connection.
        const std::string closing = c.forwarded_line.starts_with("GET ") ? "" : "Connection: close\r\n";
        EXPECT_EQ(origin.received()[i], c.forwarded_line + "\r\nHost: origin.test\r\n" + closing + "\r\n");
        EXPECT_EQ(socks.requests().back(), c.socks_target);
    }
}

TEST_F(BridgeTest, HeadersPassAsReceivedButTheProxysOwnStayBehind) {
    send(
        "GET http://origin.test/ HTTP/1.1\r\n"
        "Host: origin.test\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "PROXY-AUTHORIZATION: Basic dXNlcjpwYXNz\r\n"
        "proxy-authorization: Basic dXNlcjpwYXNz\r\n"
        "Proxy-Connection : x\r\n"
        "Proxy-Authorization : Basic dXNlcjpwYXNz\r\n"
        "X-Bare-Line-Ending: yes\n"
        "Connection: keep-alive\r\n"
        "Accept: */*\r\n"
        "\r\n");
    EXPECT_EQ(origin_saw(),
              "GET / HTTP/1.1\r\n"
              "Host: origin.test\r\n"
              "Proxy-Connection : x\r\n"
              "X-Bare-Line-Ending: yes\n"
              "Accept: */*\r\n"
              "\r\n");
}

TEST_F(BridgeTest, TargetsItCannotServeAreBadRequests) {
    for (std::string head : {
             "GET https://origin.test/ HTTP/1.1\r\n\r\n",
             "GET /index.html HTTP/1.1\r\n\r\n",
             "GET Http://origin.test/ HTTP/1.1\r\n\r\n",
             "GET http://origin.test:99999/ HTTP/1.1\r\n\r\n",
             "CONNECT origin.test:x HTTP/1.1\r\n\r\n",
             "\r\nGET http://origin.test/ HTTP/1.1\r\n\r\n",
             "GET\r\n\r\n",
             // A body whose length cannot be told would let a second request
             // slip through.
             "POST http://origin.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
             "POST http://origin.test/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
             "POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         }) {
        SCOPED_TRACE(head);
        EXPECT_EQ(send(head), kBadRequest);
    }
    EXPECT_TRUE(socks.requests().empty());
}

// Heads that proxies and origins may read differently, which would let a
// sign-in or a second line slip past the filter, and hosts that would carry
// control characters into the SOCKS5 request.
TEST_F(BridgeTest, AmbiguousHeadsAndControlCharactersInHostsAreBadRequests) {
    using namespace std::string_literals;
    for (std::string head : {
             "GET http://origin.test/ HTTP/1.1\r\nX-A: a\r\n Proxy-Authorization: Basic c2VjcmV0\r\n\r\n"s,
             "GET http://origin.test/ HTTP/1.1\r\nX-A: a\r\n\tmore\r\n\r\n"s,
             "GET http://origin.test/ HTTP/1.1\r\nX-A: a\rProxy-Authorization: Basic c2VjcmV0\r\n\r\n"s,
             "GET http://origin.test/ HTTP/1.1\rX-A: a\r\n\r\n"s,
             "GET http://origin.test/ HTTP/1.1\r\nX-A: a\r\r\n\r\n"s,
             "CONNECT origin.test\0.evil:443 HTTP/1.1\r\n\r\n"s,
             "CONNECT origin\x01.test:443 HTTP/1.1\r\n\r\n"s,
             "CONNECT [::1\x7f]:443 HTTP/1.1\r\n\r\n"s,
             "GET http://origin.test\0/ HTTP/1.1\r\n\r\n"s,
             "GET http://origin\x1b.test:80/ HTTP/1.1\r\n\r\n"s,
         }) {
        SCOPED_TRACE(testing::PrintToString(head));
        EXPECT_EQ(send(head), kBadRequest);
    }
    EXPECT_TRUE(socks.requests().empty());
    EXPECT_TRUE(origin.received().empty());
}

TEST_F(BridgeTest, AChunkedBodyIsForwardedWithoutALengthBesideIt) {
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(send("POST http://origin.test/up HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                   "content-length: 3\r\n\r\n" +
                   body),
              origin.reply());
    EXPECT_EQ(origin_saw(), "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + body);
}

// Framing an origin could read otherwise than the bridge does: a head with
// a NUL, or a body framing field with space before its colon (the origin
// might then take trailers or a second request from the body), is refused;
// and no spelling of the sign-in reaches the origin among the trailers,
// nor hidden in a trailer line, which ends the request instead.
TEST_F(BridgeTest, FramingAnOriginMightReadOtherwiseIsRefusedAndNoSignInPassesInTrailers) {
    using namespace std::string_literals;
    const std::string chunked =
        "POST http://origin.test/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
    struct Case {
        std::string request;
        std::string answer;     // "" : the connection is ended
        std::string origin_saw; // "" : the origin is not reached
    };
    const std::string forwarded_head =
        "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "5\r\nhello\r\n0\r\n";
    const Case cases[] = {
        {chunked + "Proxy-Authorization: Basic c2VjcmV0\r\nX-T: 1\r\n\r\n", origin.reply(),
         forwarded_head + "X-T: 1\r\n\r\n"},
        {chunked + "proxy-authorization: Basic c2VjcmV0\r\n\r\n", origin.reply(), forwarded_head + "\r\n"},
        {chunked + "PROXY-AUTHORIZATION \t: Basic c2VjcmV0\r\n\n", origin.reply(), forwarded_head + "\n"},
        {chunked + "X-T: 1\rProxy-Authorization: Basic c2VjcmV0\r\n\r\n", "", forwarded_head},
        {chunked + "X-T: 1\r\n Proxy-Authorization: Basic c2VjcmV0\r\n\r\n", "", forwarded_head + "X-T: 1\r\n"},
        {chunked + "X-T: 1\0Proxy-Authorization: Basic c2VjcmV0\r\n\r\n"s, "", forwarded_head},
        {"POST http://origin.test/up HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 52\r\n\r\n"
         "5\r\nhello\r\n0\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n",
         kBadRequest, ""},
        {"POST http://origin.test/up HTTP/1.1\r\ntransfer-encoding\t: chunked\r\n\r\n0\r\n\r\n", kBadRequest, ""},
        {"POST http://origin.test/up HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", kBadRequest, ""},
        {"GET http://origin.test/a\0b HTTP/1.1\r\n\r\n"s, kBadRequest, ""},
        {"GET http://origin.test/ HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, kBadRequest, ""},
        {"GET http://origin.test/ HTTP/1.1\r\nX-\0A: ab\r\n\r\n"s, kBadRequest, ""},
        {"CONNECT echo.test:443 HTTP/1.1\r\nX-A: \0\r\n\r\n"s, kBadRequest, ""},
    };
    std::size_t reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        const std::string answer = send(c.request, true);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer, c.answer);
        }
        if (c.origin_saw.empty()) {
            EXPECT_EQ(origin.received().size(), reached);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return origin.received().size() == reached + 1; }));
        EXPECT_EQ(origin.received()[reached++], c.origin_saw);
    }
    for (const auto& r : origin.received()) EXPECT_EQ(r.find("c2VjcmV0"), std::string::npos) << r;
}

// One request per connection: the answer says the connection closes, so a
// client that hoped to keep it never waits for a second answer.
TEST_F(BridgeTest, TheAnswerIsMarkedClosing) {
    struct Case {
        std::string answer;
        std::string relayed;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"HTTP/1.1 204 No Content\n\n", "HTTP/1.1 204 No Content\nConnection: close\r\n\n"},
        // An interim answer passes as it is; the real one after it is marked.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // An origin that would keep the connection: it answers and waits.
        doubles::LoopbackServer keeping([answer = c.answer](platform::TcpStream& s) {
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = s.read_some(buffer);
                if (!n || *n == 0) return;
                head.append(buffer, *n);
            }
            if (!s.write_all(answer)) return;
            (void)doubles::read_to_end(s);
        });
        socks.route("keeping.test", keeping.address());
        auto client = platform::connect_tcp(bridge->address(), 20s);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client->set_read_timeout(20s).ok());
        ASSERT_TRUE(client->write_all("GET http://keeping.test/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n").ok());
        std::string relayed(c.relayed.size(), '\0');
        ASSERT_TRUE(client->read_exact(relayed).ok());
        EXPECT_EQ(relayed, c.relayed);
        // The client closes as told; the origin's connection ends with it,
        // or is kept for a while after a framed answer.
        client->close();
        EXPECT_TRUE(eventually([&] { return keeping.finished() == 1; }));
    }
}

// The client is answered once per connection as ever; the origin's
// connection is kept after a framed answer and the next bodiless request
// there goes on it.
TEST_F(BridgeTest, BodilessRequestsToOneOriginGoOnOneKeptConnection) {
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nkept\r\n0\r\nX-Trailer: t\r\n\r\n",
        "HTTP/1.1 204 No Content\r\n\r\n",
    };
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        const auto& answer = answers[i];
        SCOPED_TRACE(answer);
        doubles::KeepingOrigin keeping(answer);
        // A host of its own: what the bridge kept for the cases before goes
        // to their origins.
        const std::string host = "keeping" + std::to_string(i) + ".test";
        socks.route(host, keeping.address());
        const auto dialled = socks.requests().size();
        const auto end = answer.find("\r\n\r\n");
        const std::string relayed = answer.substr(0, end + 2) + "Connection: close\r\n" + answer.substr(end + 2);
        for (std::string request :
             {"GET http://" + host + "/a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
              "OPTIONS http://" + host + "/b HTTP/1.1\r\n\r\n", "GET http://" + host + "/c HTTP/1.1\r\n\r\n"})
            EXPECT_EQ(send(request), relayed);
        EXPECT_EQ(keeping.connections(), 1);
        EXPECT_EQ(socks.requests().size(), dialled + 1);
        EXPECT_EQ(keeping.heads(), (std::vector<std::string>{"GET /a HTTP/1.1\r\n\r\n", "OPTIONS /b HTTP/1.1\r\n\r\n",
                                                             "GET /c HTTP/1.1\r\n\r\n"}));
    }
}

TEST_F(BridgeTest, AKeptConnectionClosedUnderARequestIsTriedOnceOnANewOne) {
    doubles::KeepingOrigin keeping;
    keeping.answer_per_connection(1);
    socks.route("keeping.test", keeping.address());
    const std::string request = "GET http://keeping.test/ HTTP/1.1\r\n\r\n";
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nkept";
    EXPECT_EQ(send(request), relayed);
    // The kept connection closes unanswered under the second request: the
    // client never sees it, and the new connection is kept in its place.
    EXPECT_EQ(send(request), relayed);
    EXPECT_EQ(keeping.connections(), 2);
    // Once only: when the new one closes unanswered too, so does the client's.
    keeping.answer_per_connection(0);
    EXPECT_EQ(send(request), "");
    EXPECT_EQ(keeping.connections(), 3);
    EXPECT_EQ(keeping.heads().size(), 5u);
}

TEST_F(BridgeTest, ExchangesWithABodyOrAnAnswerWithoutClearFramingAreNotKept) {
    struct Case {
        std::string request;
        std::string answer;
        std::string relayed;
    };
    const Case cases[] = {
        {"POST http://keeping.test/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"DELETE http://keeping.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"GET http://keeping.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nto the close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the close"},
        {"GET http://keeping.test/ HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"GET http://keeping.test/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        // Bytes past the answer's length never reach the client, and such an
        // origin is not asked again on that connection.
        {"GET http://keeping.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"GET http://keeping.test/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\nConnection: "
         "close\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.request + c.answer);
        doubles::KeepingOrigin keeping(c.answer);
        const std::string host = "keeping" + std::to_string(i) + ".test";
        socks.route(host, keeping.address());
        auto to_host = [&](std::string request) {
            request.replace(request.find("keeping.test"), 12, host);
            return request;
        };
        EXPECT_EQ(send(to_host(c.request)), c.relayed);
        const bool body = c.request.find("Content-Length") != std::string::npos;
        const bool bodiless_get = c.request.starts_with("GET");
        EXPECT_EQ(keeping.heads().at(0).find("Connection: close") != std::string::npos, !bodiless_get || body);
        EXPECT_EQ(send(to_host("GET http://keeping.test/ HTTP/1.1\r\n\r\n")).substr(0, 12), c.relayed.substr(0, 12));
        EXPECT_EQ(keeping.connections(), 2);
    }
}

// A hold closes the connections kept to origins as well: nothing reaches an
// origin while held, and once released the next request opens a new one.
TEST_F(BridgeTest, HoldingTrafficClosesTheConnectionsKeptToOrigins) {
    doubles::KeepingOrigin keeping;
    socks.route("keeping.test", keeping.address());
    const std::string request = "GET http://keeping.test/ HTTP/1.1\r\n\r\n";
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nkept";
    EXPECT_EQ(send(request), relayed);
    EXPECT_EQ(keeping.finished(), 0);
    bridge->hold_traffic();
    EXPECT_TRUE(eventually([&] { return keeping.finished() == 1; }));
    EXPECT_EQ(send(request).substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
    EXPECT_EQ(keeping.heads().size(), 1u);
    bridge->carry_traffic();
    EXPECT_EQ(send(request), relayed);
    EXPECT_EQ(keeping.connections(), 2);
}

TEST_F(BridgeTest, TheHeadMayHoldExactly32768Bytes) {
    const std::string line = "GET http://origin.test/ HTTP/1.1\r\n";
    const std::string name = "X-Pad: ";
    auto head_of = [&](std::size_t total) {
        return line + name + std::string(total - line.size() - name.size() - 4, 'p') + "\r\n\r\n";
    };
    ASSERT_EQ(head_of(32768).size(), 32768u);
    EXPECT_EQ(send(head_of(32768)), origin.reply());
    EXPECT_EQ(send(head_of(32769)),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // A line longer than the limit is answered without waiting for its end.
    EXPECT_EQ(send("GET http://origin.test/" + std::string(40000, 'a')),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(BridgeTest, ClientsThatSayNothingUsableGetNoReply) {
    EXPECT_EQ(send("", true), "");
    EXPECT_EQ(send("GET http://origin.test/\xff\xfe HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\nX-Bad: \xc0\xaf\r\n\r\n"), "");
    // A head never finished is closed once the read timeout passes.
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n"), "");
    EXPECT_TRUE(socks.requests().empty());
}

// Input that ends before the blank line is a request never finished: it is
// neither answered nor sent on (every place a head can end is in the
// hostile clients' table).
TEST_F(BridgeTest, InputEndingInsideTheHeadersIsNoRequest) {
    EXPECT_EQ(send("GET http://origin.test/p HTTP/1.1\r\nHost: origin.test\r\n", true), "");
    EXPECT_EQ(send("CONNECT echo.test:7 HTTP/1.1\r\n", true), "");
    EXPECT_TRUE(socks.requests().empty());
    EXPECT_TRUE(origin.received().empty());
}

TEST_F(BridgeTest, WithTheTunnelDownEveryRequestGetsTheBlockedPage) {
    socks.stop();
    const std::string page =
        "<!doctype html><meta charset=\"utf-8\"><title>Blocked by Corbellane</title>"
        "<style>body{background:#0a0a0b;color:#f2f2f3;font:16px/1.6 system-ui,sans-serif;display:grid;"
        "place-items:center;height:100vh;margin:0}main{max-width:30rem;padding:2rem}h1{font-size:1.35rem;"
        "margin:0 0 .75rem}p{color:#a1a4ad;margin:0 0 .75rem}b{color:#4ade80}</style>"
        "<main><h1>Traffic is blocked, not broken</h1>"
        "<p>Corbellane could not reach the tunnel, so this request was <b>held rather than sent in the "
        "clear</b>.</p>"
        "<p>The search for a working route is still running in the background, and this page will stop "
        "appearing as soon as one is found.</p>"
        "<p>To go back to an ordinary connection, open Corbellane and disconnect.</p>"
        "</main>";
    const std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                              page;
    EXPECT_EQ(send("CONNECT origin.test:443 HTTP/1.1\r\n\r\n"), reply);
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), reply);
}

// While traffic is held the bridge dials nothing, so a program that took
// the dead tunnel's port is sent nothing; a client already sending its head
// included. Once the hold ends requests go through again.
TEST_F(BridgeTest, WhileTrafficIsHeldNothingIsDialledAndEveryRequestGetsTheBlockedPage) {
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), origin.reply());
    auto midway = platform::connect_tcp(bridge->address(), 20s);
    ASSERT_TRUE(midway.ok());
    ASSERT_TRUE(midway->write_all("GET http://origin.test/ HTTP/1.1\r\n").ok());
    ASSERT_TRUE(eventually([&] { return socks.connections() == 2; })); // the one kept greeted

    bridge->hold_traffic();
    const int dialled = socks.connections();
    ASSERT_TRUE(midway->write_all("\r\n").ok());
    (void)midway->set_read_timeout(20s);
    const std::string blocked = doubles::read_to_end(*midway);
    EXPECT_EQ(blocked.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
    EXPECT_NE(blocked.find(std::string(http_bridge::blocked_page_html())), std::string::npos);
    EXPECT_EQ(send("CONNECT echo.test:443 HTTP/1.1\r\n\r\n"), blocked);
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), blocked);
    EXPECT_EQ(socks.connections(), dialled);
    EXPECT_EQ(socks.requests().size(), 1u);

    bridge->carry_traffic();
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), origin.reply());
}

TEST_F(BridgeTest, OneRequestPerConnectionWithItsBody) {
    // Each body is followed by a second request for another host, carrying
    // a sign-in: neither origin may see it.
    const std::string second = "GET http://other.test/ HTTP/1.1\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n";
    struct Case {
        std::string head;
        std::string body;
    };
    const Case cases[] = {
        {"POST http://origin.test/form HTTP/1.1\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n", "hello"},
        {"POST http://origin.test/form HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n3;ext=1\r\n ok\r\n0\r\nX-Trailer: t\r\n\r\n"},
        {"GET http://origin.test/form HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", ""},
        // A protocol switch asked for in a plain request is not a way to keep
        // the connection: clients that switch protocols go through CONNECT.
        {"GET http://origin.test/form HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.head);
        EXPECT_EQ(send(c.head + c.body + second), origin.reply());
        ASSERT_TRUE(eventually([&] { return origin.received().size() == i + 1; }));
        std::string forwarded = c.head;
        forwarded.replace(0, forwarded.find('\n') + 1,
                          forwarded.substr(0, forwarded.find(' ')) + " /form HTTP/1.1\r\n");
        if (auto at = forwarded.find("\r\nConnection: "); at != std::string::npos)
            forwarded.erase(at + 2, forwarded.find("\r\n", at + 2) - at);
        // Only a bodiless GET that asks for no protocol switch may be kept.
        if (!c.body.empty() || c.head.find("Upgrade") != std::string::npos)
            forwarded.insert(forwarded.size() - 2, "Connection: close\r\n");
        EXPECT_EQ(origin.received()[i], forwarded + c.body);
    }
    EXPECT_EQ(other.received().size(), 0u);
    for (const auto& r : socks.requests()) EXPECT_EQ(r, "origin.test:80");
}

TEST_F(BridgeTest, TheEndOfAClientsInputReachesTheOriginWhileItsAnswerIsAwaited) {
    // An origin that answers only once its client has finished sending.
    doubles::LoopbackServer patient([](platform::TcpStream& s) {
        (void)doubles::read_to_end(s);
        (void)s.write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    socks.route("patient.test", patient.address());
    for (std::string body : {"", "hello"}) {
        SCOPED_TRACE(body);
        std::string head = "POST http://patient.test/ HTTP/1.1\r\n";
        if (!body.empty()) head += "Content-Length: 5\r\n";
        EXPECT_EQ(send(head + "\r\n" + body + "ignored", true),
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
}

// After a plain request's answer, a client that sent nothing more is let go
// at once, not waited for; one that sent more is drained until it ends, so
// the close never resets its connection.
// Whether the socket the bridge accepted for `client` has been closed by the
// bridge (the system still keeps it, for the client's end, with no owner:
// its inode in /proc/net/tcp is 0).
bool bridge_end_closed(const platform::TcpStream& client, std::uint16_t bridge_port) {
    const auto mine = client.local_address();
    if (!mine) return false;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto port_of = [](const std::string& address) {
            return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
        if (port_of(local) == bridge_port && port_of(remote) == mine->port) return inode == "0";
    }
    return true; // gone from the table altogether
}

TEST_F(BridgeTest, AfterItsAnswerOnlyAClientThatSentMoreIsWaitedFor) {
    for (const bool sent_more : {false, true}) {
        SCOPED_TRACE(sent_more ? "sent more" : "sent nothing more");
        auto c = platform::connect_tcp(bridge->address(), 20s);
        ASSERT_TRUE(c.ok()) << c.error();
        ASSERT_TRUE(c->set_read_timeout(20s).ok());
        std::string request = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n";
        if (sent_more) request += "GET http://origin.test/again HTTP/1.1\r\n";
        ASSERT_TRUE(c->write_all(request).ok());
        EXPECT_EQ(doubles::read_to_end(*c), origin.reply());
        if (!sent_more) {
            // The bridge closes its end without waiting; only then is a byte
            // sent, so the probe never arrives before the bridge decides.
            ASSERT_TRUE(eventually([&] { return bridge_end_closed(*c, bridge->address().port); }));
            // What the client sends now is refused.
            EXPECT_TRUE(eventually([&] { return !c->write_all("x").ok(); }));
            continue;
        }
        ASSERT_TRUE(c->write_all("more").ok());
        c->shutdown_write();
        char byte = 0;
        auto end = c->read_some(std::span<char>(&byte, 1));
        ASSERT_TRUE(end.ok()) << end.error();
        EXPECT_EQ(*end, 0u);
    }
}

TEST_F(BridgeTest, StoppingRefusesNewClientsWhileRunningTunnelsGoOn) {
    auto tunnel = platform::connect_tcp(bridge->address(), 20s);
    ASSERT_TRUE(tunnel.ok());
    ASSERT_TRUE(tunnel->set_read_timeout(20s).ok());
    ASSERT_TRUE(tunnel->write_all("CONNECT echo.test:7 HTTP/1.1\r\n\r\n").ok());
    std::string reply(39, '\0');
    ASSERT_TRUE(tunnel->read_exact(reply).ok());
    const auto address = bridge->address();
    bridge->stop();
    EXPECT_FALSE(platform::connect_tcp(address, 20s).ok());
    ASSERT_TRUE(tunnel->write_all("still here").ok());
    tunnel->shutdown_write();
    EXPECT_EQ(doubles::read_to_end(*tunnel), "still here");
}

TEST_F(BridgeTest, FiveHundredConcurrentClientsAllCompleteAndLeaveNothingOpen) {
    const int fds_before = doubles::open_descriptors();
    const int threads_before = doubles::running_threads();
    std::vector<platform::TcpStream> clients;
    for (int i = 0; i < 500; ++i) {
        auto c = platform::connect_tcp(bridge->address(), 20s);
        ASSERT_TRUE(c.ok()) << i << ": " << c.error();
        ASSERT_TRUE(c->set_read_timeout(20s).ok());
        ASSERT_TRUE(c->write_all(i % 2 ? "GET http://origin.test/ HTTP/1.1\r\n\r\n"
                                       : "CONNECT echo.test:1 HTTP/1.1\r\n\r\nping")
                        .ok());
        clients.push_back(std::move(c).value());
    }
    for (int i = 0; i < 500; ++i) {
        if (i % 2 == 0) clients[static_cast<std::size_t>(i)].shutdown_write();
        EXPECT_EQ(doubles::read_to_end(clients[static_cast<std::size_t>(i)]),
                  i % 2 ? origin.reply() : "HTTP/1.1 200 Connection established\r\n\r\nping")
            << i;
    }
    clients.clear();
    EXPECT_TRUE(eventually([&] { return doubles::open_descriptors() <= fds_before; }, 60s))
        << doubles::open_descriptors() << " descriptors open, " << fds_before << " before";
    EXPECT_TRUE(eventually([&] { return doubles::running_threads() <= threads_before; }, 60s))
        << doubles::running_threads() << " threads, " << threads_before << " before";
}

TEST_F(BridgeTest, LargeAnswersArriveWholeAndAClientLeavingMidwayEndsOnlyItsConnection) {
    // Large answers leave the bridge by another way than small ones; a body
    // whose bytes differ along it shows any piece lost, doubled or moved.
    std::string body(8 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
    doubles::HttpOrigin large(body);
    socks.route("large.test", large.address());
    // The answer read on the client's own thread (no body), and beside a body.
    const std::string heads[] = {"GET http://large.test/ HTTP/1.1\r\n\r\n",
                                 "POST http://large.test/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"};
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        const std::string got = send(head, true);
        EXPECT_TRUE(got == large.reply()) << got.size() << " bytes of " << large.reply().size();
    }

    // A client that reads the start of an endless answer and closes, as a
    // browser does with a download it cancels: the bridge's next writes meet
    // a closed socket, which must end that connection and nothing else (the
    // test process does not ignore SIGPIPE).
    doubles::LoopbackServer endless([](platform::TcpStream& s) {
        (void)doubles::read_head(s);
        if (!s.write_all("HTTP/1.1 200 OK\r\n\r\n")) return;
        const std::string chunk(65536, 'x');
        while (s.write_all(chunk).ok()) {}
    });
    socks.route("endless.test", endless.address());
    const int fds_before = doubles::open_descriptors();
    for (const std::string head : {"GET http://endless.test/ HTTP/1.1\r\n\r\n",
                                   "POST http://endless.test/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"}) {
        auto c = platform::connect_tcp(bridge->address(), 20s);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c->write_all(head).ok());
        std::string some(1 << 20, '\0');
        ASSERT_TRUE(c->read_exact(some).ok());
    }
    EXPECT_TRUE(eventually([&] { return endless.finished() == 2; }, 60s));
    EXPECT_TRUE(eventually([&] { return doubles::open_descriptors() <= fds_before; }, 60s));
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), origin.reply());
}

TEST_F(BridgeTest, AClientVanishingMidRelayEndsOnlyItsConnection) {
    doubles::LoopbackServer firehose([](platform::TcpStream& s) {
        const std::string chunk(65536, 'x');
        while (s.write_all(chunk).ok()) {}
    });
    socks.route("firehose.test", firehose.address());
    const int fds_before = doubles::open_descriptors();
    const int threads_before = doubles::running_threads();
    // A tunnel, and a plain request whose answer never ends (one thread
    // carries that one, watching the client meanwhile).
    const std::string heads[] = {"CONNECT firehose.test:9 HTTP/1.1\r\n\r\n",
                                 "GET http://firehose.test:9/ HTTP/1.1\r\n\r\n",
                                 "CONNECT firehose.test:9 HTTP/1.1\r\n\r\n"};
    for (const auto& head : heads) {
        auto c = platform::connect_tcp(bridge->address(), 20s);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c->write_all(head).ok());
        std::string some(100000, '\0');
        ASSERT_TRUE(c->read_exact(some).ok());
        linger hard{1, 0}; // close with a reset, as a crashed client would
        ASSERT_EQ(setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }
    EXPECT_TRUE(eventually([&] { return firehose.finished() == 3; }, 60s));
    EXPECT_TRUE(eventually([&] { return doubles::open_descriptors() <= fds_before; }, 60s));
    EXPECT_TRUE(eventually([&] { return doubles::running_threads() <= threads_before; }, 60s));
    EXPECT_EQ(send("GET http://origin.test/ HTTP/1.1\r\n\r\n"), origin.reply());
}

} // namespace
