// The round-trip, throughput and exit-address probes through the SOCKS5
// double, with the outside hosts mapped onto loopback servers.
#include <gtest/gtest.h>

#include <future>

#include "app_handle/outside_hosts.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "latency/latency.hpp"
#include "support/fake_app.hpp"

namespace {

using platform::TcpStream;

// Tests route exactly these names. The double refuses a host it has no route for, so a probe that
// asked for another one would fail.
const std::string kThroughput(app::kOutsideHosts.throughput);
const std::string kTrace(app::kOutsideHosts.trace);

// Reads one request head; answers it with `reply` and closes.
doubles::LoopbackServer::Handler answer(std::string reply) {
    // The handler owns its copy of the reply, since it runs on the server's thread after this
    // function has returned. A client that leaves before its head is complete gets nothing.
    return [reply = std::move(reply)](TcpStream& s) {
        if (doubles::read_head(s).find("\r\n\r\n") != std::string::npos) (void)s.write_all(reply);
    };
}

// The exact bytes a probe must send, header order included. "Connection: close" asks the server to
// end the connection after its answer.
std::string request_of(std::string_view method, std::string_view path, std::string_view host) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nUser-Agent: Corbellane\r\nConnection: close\r\n\r\n";
}

TEST(LatencyProbe, TimesTheFirstByteOfTheAnswerToHead) {
    doubles::HttpOrigin origin;
    doubles::Socks5Double socks;
    socks.route("1.1.1.1", origin.address());
    auto ms = latency::latency_probe(socks.address());
    ASSERT_TRUE(ms.has_value());
    EXPECT_GT(*ms, 0.0);
    EXPECT_EQ(socks.requests(), std::vector<std::string>{"1.1.1.1:80"});
    // The origin works on its own thread, so the test waits until it has finished before reading
    // what it received.
    ASSERT_TRUE(testing_support::eventually([&] { return origin.finished() == 1; }));
    EXPECT_EQ(origin.received(), std::vector<std::string>{request_of("HEAD", "/", "1.1.1.1")});

    // A server that closes without a byte, and one that stalls past the limit.
    doubles::LoopbackServer closes([](TcpStream&) {});
    doubles::LoopbackServer stalls([](TcpStream& s) { doubles::read_to_end(s); });
    app::Timings t;
    t.latency_probe_limit = std::chrono::milliseconds(200);
    // The test relies on a later route for the same host taking the place of the earlier one. Both
    // failures give no value, with no text to tell them apart.
    socks.route("1.1.1.1", closes.address());
    EXPECT_FALSE(latency::latency_probe(socks.address(), t).has_value());
    socks.route("1.1.1.1", stalls.address());
    EXPECT_FALSE(latency::latency_probe(socks.address(), t).has_value());
}

TEST(Probes, AListenerThatIsNotRunningIsNamedAsSuch) {
    platform::SocketAddress gone;
    {
        // The double lives just long enough to hold a port. Once this scope ends nothing listens
        // there, and a connection to it is refused by the system.
        doubles::Socks5Double socks;
        gone = socks.address();
    }
    EXPECT_FALSE(latency::latency_probe(gone).has_value());
    auto speed = latency::run_speed_test(gone);
    ASSERT_FALSE(speed.ok());
    EXPECT_EQ(speed.error(), "the tunnel refused the connection: Connection refused");
    auto trace = latency::exit_trace(gone, false);
    ASSERT_FALSE(trace.ok());
    EXPECT_EQ(trace.error(), "the tunnel refused the connection: Connection refused");
}

TEST(Probes, ATunnelThatRefusesTheConnectionIsSaidOnce) {
    doubles::Socks5Double socks; // no routes: every outside host is refused with reply 4
    auto speed = latency::run_speed_test(socks.address());
    ASSERT_FALSE(speed.ok());
    // Here the listener is up and the refusal comes as a SOCKS5 reply, so the message carries its
    // code where the test above has the system's reason.
    EXPECT_EQ(speed.error(), "the tunnel refused the connection (SOCKS5 reply 4)");
    auto trace = latency::exit_trace(socks.address(), false);
    ASSERT_FALSE(trace.ok());
    EXPECT_EQ(trace.error(), "the tunnel refused the connection (SOCKS5 reply 4)");
}

TEST(SpeedTest, CountsEveryByteOfTheReplyAndNeedsHalfOfWhatItAskedFor) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    struct Case {
        std::uint64_t total; // bytes sent in all, the head included
        std::string error;   // "" for a result
    };
    // The limit is half of the 10,000,000 bytes asked for, with the head counted in: 4,999,999
    // fails and 5,000,000 passes. The last case sends the full body and the head, and both are
    // counted.
    const Case cases[] = {
        {0, "the endpoint sent nothing back"},
        {4'999'999, "only 4999999 of 10000000 bytes arrived before the connection closed"},
        {5'000'000, ""},
        {10'000'000 + head.size(), ""},
    };
    for (const auto& c : cases) {
        std::string reply;
        if (c.total > 0) {
            reply = head;
            // Pads the head up to the total, so the head's bytes are part of it. With a total of 0
            // the reply stays empty and the server closes without a byte.
            reply.resize(c.total, 'x');
        }
        doubles::LoopbackServer server(answer(reply));
        doubles::Socks5Double socks;
        socks.route(kThroughput, server.address());
        auto r = latency::run_speed_test(socks.address());
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.total;
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.total << ": " << r.error();
        EXPECT_EQ(r->bytes, c.total);
        // The time must never be under a millisecond, which keeps the division for the rate finite
        // even when loopback delivers at once.
        EXPECT_GE(r->seconds, 0.001);
        // The rate is in megabits of 1,000,000 bits: 5,000,000 bytes in 2 seconds would be
        // 5,000,000 * 8 / 2 / 1e6 = 20.
        EXPECT_DOUBLE_EQ(r->mbps, static_cast<double>(c.total) * 8 / r->seconds / 1e6);
        EXPECT_EQ(socks.requests(), std::vector<std::string>{kThroughput + ":80"});
    }
}

// The request is read from the server's own thread, which a loaded machine
// may run only after the transfer has already stopped.
TEST(SpeedTest, ASenderThatStallsStopsTheTransfer) {
    // Declared before the server whose thread fills it, so it outlives that server. It can be set
    // once only, so the transfer must use a single connection.
    std::promise<std::string> asked;
    auto request = asked.get_future();
    doubles::LoopbackServer server([&asked](TcpStream& s) {
        asked.set_value(doubles::read_head(s));
        (void)s.write_all("HTTP/1.1 200 OK\r\n\r\nsome");
        // Keeps the connection open in silence after "some". Returning here would close it, and
        // the test would no longer reach the read timeout.
        doubles::read_to_end(s);
    });
    doubles::Socks5Double socks;
    socks.route(kThroughput, server.address());
    app::Timings t;
    t.speed_test_limit = std::chrono::milliseconds(300);
    auto r = latency::run_speed_test(socks.address(), t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the transfer stopped early: the read timed out");
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(request.get(), request_of("GET", "/__down?bytes=10000000", kThroughput));
}

TEST(ExitTrace, ReadsTheTraceLines) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    struct Case {
        const char* what;
        std::string reply;
        bool chained;
        std::string error; // "" for the info below
        ExitInfo info;
    };
    const Case cases[] = {
        {"every key",
         head + "fl=1\nip=203.0.113.7\nts=1\ncolo=FRA\nloc=DE\nwarp=on\ngateway=on\n",
         false,
         "",
         {"203.0.113.7", "DE", "FRA", true, true, false}},
        {"no loc line, no colo", head + "ip=203.0.113.7\n", true, "", {"203.0.113.7", "??", "", false, false, true}},
        {"a blank before ip= is no ip line",
         head + " ip=198.51.100.1\nip= 1.2.3.4 \r\n",
         false,
         "",
         {"1.2.3.4", "??", "", false, false, false}},
        {"warp=On is not on",
         head + "ip=1.2.3.4\nwarp=On\ngateway=off\nloc=IR",
         false,
         "",
         {"1.2.3.4", "IR", "", false, false, false}},
        {"the status is not looked at",
         "HTTP/1.1 503 Busy\r\n\r\nip=1.2.3.4",
         false,
         "",
         {"1.2.3.4", "??", "", false, false, false}},
        {"no address", head + "ipv=6\nloc=DE\n", false, "the reply carried no address", {}},
        {"an empty address", head + "ip= \t\nloc=DE\n", false, "the reply carried no address", {}},
        {"no end of the head",
         "HTTP/1.1 200 OK\r\nip=1.2.3.4\n",
         false,
         "the reply was not a complete HTTP response",
         {}},
        {"more than 1 MiB",
         head + "ip=1.2.3.4\n" + std::string(1 << 20, 'x'),
         false,
         "the trace endpoint sent more than 1 MiB, which is not a trace reply",
         {}},
    };
    for (const auto& c : cases) {
        doubles::LoopbackServer server(answer(c.reply));
        doubles::Socks5Double socks;
        socks.route(kTrace, server.address());
        auto r = latency::exit_trace(socks.address(), c.chained);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(write_exit_info(*r), write_exit_info(c.info)) << c.what;
    }
}

TEST(ExitTrace, TheValueOfALineIsTrimmedAndTheKeyComparedExactly) {
    // An empty value and a missing key differ: "ip=" gives "", while "gateway" gives none. In "loc
    // = DE" the key is "loc " with its blank, so it does not match "loc", and neither does "locx".
    // Blanks, tabs and the "\r" around a value are dropped, which leaves "AMS" for colo.
    const std::string body = "ip=\nloc = DE\nlocx=1\ncolo=  AMS\t\r\nwarp=off";
    EXPECT_EQ(latency::trace_value(body, "ip"), "");
    EXPECT_EQ(latency::trace_value(body, "loc"), std::nullopt);
    EXPECT_EQ(latency::trace_value(body, "colo"), "AMS");
    EXPECT_EQ(latency::trace_value(body, "warp"), "off");
    EXPECT_EQ(latency::trace_value(body, "gateway"), std::nullopt);
}

} // namespace
