// The handshake probe through the SOCKS5 double, with the two
// DNS-over-HTTPS hosts mapped onto loopback origins of a test CA.
#include <gtest/gtest.h>

#include "app_handle/outside_hosts.hpp"
#include "carrier_probe/carrier_probe.hpp"
#include "carrier_probe/tls_connect_internal.hpp"
#include "support/tls_origin.hpp"

namespace {

using testing_support::answer_with;
using testing_support::TestCa;
using testing_support::TlsOrigin;

const std::string kFirst(app::kOutsideHosts.doh[0]);
const std::string kSecond(app::kOutsideHosts.doh[1]);
// A 400 with an empty body is enough for a passing probe, as the second test shows: it asks
// whether an answer comes back over TLS, not whether the request was liked.
const std::string kAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class HandshakeProbe : public ::testing::Test {
protected:
    // The origins' certificates come from this fixture's CA, which no built-in root vouches for,
    // so it has to be installed before a probe runs. TearDown takes it out again so that it does
    // not leak into later tests.
    void SetUp() override { carrier_probe::replace_trust_anchors_for_testing(ca.pem()); }
    void TearDown() override { carrier_probe::replace_trust_anchors_for_testing(std::nullopt); }
    TestCa ca;
    doubles::Socks5Double socks;
    // One certificate covers both hosts, so a single origin can stand for either and a name
    // mismatch happens only where a test asks for it.
    const std::string both = "DNS:" + kFirst + ",DNS:" + kSecond;
};

TEST_F(HandshakeProbe, StoppedBeforeTheFirstHostOpensNothing) {
    TlsOrigin origin(ca.issue(both), answer_with(kAnswer));
    socks.route(kFirst, origin.address());
    // The stop check is consulted before the first host, so a true at once leaves no target tried
    // and the proxy sees no request.
    auto r = carrier_probe::doh_handshake_probe(socks.address(), [] { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no targets were tried");
    EXPECT_TRUE(socks.requests().empty());
}

TEST_F(HandshakeProbe, TheFirstAnswerWinsAndAFailedFirstHostFallsBackToTheSecond) {
    TlsOrigin good(ca.issue(both), answer_with(kAnswer));
    TlsOrigin wrong_name(ca.issue("DNS:elsewhere.example"), answer_with(kAnswer));

    // The first host answers: the second is never asked, and the request is
    // the probe's HEAD with its three header lines.
    socks.route(kFirst, good.address());
    socks.route(kSecond, good.address());
    ASSERT_TRUE(carrier_probe::doh_handshake_probe(socks.address(), {}).ok());
    EXPECT_EQ(socks.requests(), std::vector<std::string>{kFirst + ":443"});
    EXPECT_EQ(good.requests(), std::vector<std::string>{"HEAD / HTTP/1.1\r\nHost: " + kFirst +
                                                        "\r\nUser-Agent: Corbellane\r\nConnection: close\r\n\r\n"});

    // The first host's certificate is for another name: the second answers.
    socks.route(kFirst, wrong_name.address());
    // The check says stop from its third call on, and two calls are expected: one before each
    // host. With the first host failed, the second call returns false and lets the fallback go
    // ahead.
    int asked = 0;
    ASSERT_TRUE(carrier_probe::doh_handshake_probe(socks.address(), [&] { return ++asked > 2; }).ok());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(good.server_names().back(), kSecond);
}

TEST_F(HandshakeProbe, EachWayAHostCanFailAndTheAnswerNamesTheLastHostTried) {
    // The handler returns at once, which closes the connection before the server sends a TLS byte.
    // The origin below gets further: it finishes the handshake, reads the request and then closes
    // without a reply.
    doubles::LoopbackServer refuses_tls([](platform::TcpStream&) {});
    TlsOrigin silent(ca.issue(both), [](testing_support::TlsSession& s) { s.read_request(); });
    struct Case {
        const char* what;
        std::optional<platform::SocketAddress> second; // nullopt: not routed
        std::string error;
    };
    const Case cases[] = {
        {"the listener refuses the second host", std::nullopt,
         kSecond + ": the carrier refused the connection: the tunnel refused the connection (SOCKS5 reply 4)"},
        {"the connection closes during the handshake", refuses_tls.address(),
         kSecond + ": the handshake did not complete: the server closed the connection during the handshake"},
        {"the server closes without a byte", silent.address(), kSecond + ": the connection closed without an answer"},
    };
    for (const auto& c : cases) {
        // A new proxy for each row keeps routes from carrying over: the first row needs the second
        // host to have none.
        doubles::Socks5Double fresh;
        fresh.route(kFirst, refuses_tls.address());
        if (c.second) fresh.route(kSecond, *c.second);
        auto r = carrier_probe::doh_handshake_probe(fresh.address(), {});
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }

    // Stopped after the first host: its error is the answer.
    socks.route(kFirst, refuses_tls.address());
    int asked = 0;
    auto stopped = carrier_probe::doh_handshake_probe(socks.address(), [&] { return ++asked > 1; });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().rfind(kFirst + ": the handshake did not complete: ", 0), 0u) << stopped.error();
}

TEST_F(HandshakeProbe, AHostThatStallsIsGivenUpAtTheLimit) {
    // The handshake completes and the request is read, then the connection stays open with nothing
    // sent, so only the read limit can end the attempt.
    TlsOrigin stalls(ca.issue(both), [](testing_support::TlsSession& s) {
        s.read_request();
        s.wait_for_close();
    });
    socks.route(kFirst, stalls.address());
    socks.route(kSecond, stalls.address());
    app::Timings t;
    t.handshake_probe_limit = std::chrono::milliseconds(300);
    auto r = carrier_probe::doh_handshake_probe(socks.address(), {}, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kSecond + ": nothing came back: the read timed out");
}

} // namespace
