// The TLS client against loopback origins with certificates of a test CA,
// straight out and through the project's SOCKS5 double.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "carrier_probe/tls_connect_internal.hpp"
#include "carrier_probe/trust_anchors.hpp"
#include "support/tls_origin.hpp"

namespace {

using carrier_probe::tls_connect;
using carrier_probe::tls_connect_to_port;
using testing_support::answer_with;
using testing_support::TestCa;
using testing_support::TlsOrigin;

// Long enough that it should not decide a result on a slow machine; the test of a hanging connect
// passes its own short limit.
constexpr auto kLimit = std::chrono::seconds(20);
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

class TlsConnect : public ::testing::Test {
protected:
    void SetUp() override { carrier_probe::replace_trust_anchors_for_testing(ca.pem()); }
    void TearDown() override { carrier_probe::replace_trust_anchors_for_testing(std::nullopt); }

    // Writes a request and reads the whole reply, or the first failure.
    static std::string exchange(carrier_probe::TlsStream& stream) {
        // Through the proxy the first write is where a certificate failure surfaces, so the prefix
        // tells the tables which step failed.
        if (auto sent = stream.write_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); !sent) return "write: " + sent.error();
        std::string got;
        char buffer[1024];
        for (;;) {
            auto n = stream.read_some(buffer);
            if (!n) return "read: " + n.error();
            if (*n == 0) return got;
            got.append(buffer, *n);
        }
    }

    TestCa ca;
    doubles::Socks5Double socks;
};

TEST_F(TlsConnect, ThroughTheCarrierTheCertificateIsCheckedOnTheFirstWrite) {
    struct Case {
        const char* what;
        std::string host;
        std::string names; // of the served certificate
        bool other_ca;
        std::string outcome; // the reply, or the start of the failure
        std::string sni;     // the server name the origin saw
    };
    const Case cases[] = {
        {"a name on the certificate", "bridges.example", "DNS:bridges.example", false, kReply, "bridges.example"},
        {"a wildcard", "a.dns.example", "DNS:*.dns.example", false, kReply, "a.dns.example"},
        {"a certificate for another name", "bridges.example", "DNS:other.example", false,
         "write: invalid peer certificate: hostname mismatch", ""},
        {"a certificate from a CA that is not trusted", "bridges.example", "DNS:bridges.example", true,
         "write: invalid peer certificate: unable to get local issuer certificate", ""},
        {"an IPv4 literal checked as an address, no server name", "127.0.0.1", "IP:127.0.0.1", false, kReply, ""},
        {"an IPv6 literal", "::1", "IP:::1", false, kReply, ""},
        {"an address on the certificate only as a name", "127.0.0.1", "DNS:127.0.0.1", false,
         "write: invalid peer certificate: IP address mismatch", ""},
    };
    TestCa stranger("Someone Else");
    for (const auto& c : cases) {
        TlsOrigin origin((c.other_ca ? stranger : ca).issue(c.names), answer_with(kReply));
        socks.route(c.host, origin.address());
        auto stream = tls_connect(socks.address(), c.host, kLimit);
        // Rows with a bad certificate pass here too: through the proxy the connect returns before
        // the certificate has been judged, and the verdict comes with the write in exchange.
        ASSERT_TRUE(stream.ok()) << c.what << ": the connect itself succeeds: " << stream.error();
        const auto got = exchange(*stream);
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.what << ": " << got;
        if (got == kReply) {
            EXPECT_EQ(origin.server_names(), std::vector<std::string>{c.sni}) << c.what;
        }
        // The proxy is shared by the rows, hence the last request. The host goes to it unresolved
        // and without brackets, so the IPv6 row gives ::1:443.
        EXPECT_EQ(socks.requests().back(), c.host + ":443") << c.what;
    }
}

TEST_F(TlsConnect, FailuresBeforeTheHandshakeNameTheirStep) {
    // A listener that refuses the target.
    auto refused = tls_connect(socks.address(), "unrouted.example", kLimit);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the carrier refused the connection: the tunnel refused the connection (SOCKS5 reply 4)");

    // A host that is neither a name nor an address is refused before TLS.
    doubles::LoopbackServer quiet([](platform::TcpStream& s) { doubles::read_to_end(s); });
    // The route has to exist, or the tunnel's refusal would come first. The underscore is allowed,
    // as the _srv.example row below shows; the exclamation mark is what fails.
    socks.route("bad_name!", quiet.address());
    auto bad = tls_connect(socks.address(), "bad_name!", kLimit);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "bad_name! is not a valid server name: it holds a character a host name cannot hold");

    // Straight out: a name the resolver does not know.
    auto unknown = tls_connect(std::nullopt, "nothing.invalid", kLimit);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().rfind("cannot reach nothing.invalid: ", 0), 0u) << unknown.error();
}

TEST_F(TlsConnect, WritingToAServerThatWentAwayFailsWithoutASignal) {
    // The origin takes the handshake and leaves; the test process does not
    // ignore SIGPIPE, so a write that raised it would end the test here.
    TlsOrigin origin(ca.issue("DNS:gone.example"), [](testing_support::TlsSession&) {});
    socks.route("gone.example", origin.address());
    auto stream = tls_connect(socks.address(), "gone.example", kLimit);
    ASSERT_TRUE(stream.ok()) << stream.error();
    const std::string block(1 << 16, 'x');
    platform::Result<void> put;
    // One write can succeed into socket buffers after the peer has gone. Up to 1024 blocks of 64
    // KiB, 64 MiB in all, exceed what those buffers hold, so a failure must show; the loop stops
    // at the first.
    for (int i = 0; i < 1024 && put.ok(); ++i) put = stream->write_all(block);
    ASSERT_FALSE(put.ok());
    EXPECT_NE(put.error(), "");
}

// TEST rather than TEST_F: the fixture would install a test CA, and the built-in roots would not
// be what is checked.
TEST(TrustAnchors, TheBuiltInRootsAreWholeCertificatesAndNoTestCaIsAmongThem) {
    const auto anchors = carrier_probe::built_in_trust_anchors();
    ASSERT_GE(anchors.size(), 100u);
    for (auto pem : anchors) {
        // The BIO reads pem's memory in place with an explicit length, so the text needs no
        // terminating zero but must outlive the BIO.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        EXPECT_NE(cert, nullptr) << pem.substr(0, 80);
        // X509_free accepts null, so a root that failed to parse still reaches the cleanup and the
        // loop goes on to report the others.
        X509_free(cert);
        BIO_free(bio);
    }
    // Without a test's own CA, its certificates are not trusted.
    TestCa ca;
    TlsOrigin origin(ca.issue("DNS:origin.example"), answer_with(kReply));
    doubles::Socks5Double socks;
    socks.route("origin.example", origin.address());
    auto stream = tls_connect(socks.address(), "origin.example", kLimit);
    ASSERT_TRUE(stream.ok()) << stream.error();
    auto sent = stream->write_all("HEAD / HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "invalid peer certificate: unable to get local issuer certificate");
}

TEST(ServerName, NamesAndAddressesAreAcceptedAndTheRestSaysWhy) {
    // An empty second field means accepted. The 64-letter label is one over the limit of 63, and
    // an IPv6 address is taken bare but refused in brackets.
    const std::pair<std::string, std::string> cases[] = {
        {"bridges.torproject.org", ""},
        {"dns.google", ""},
        {"_srv.example", ""},
        {"203.0.113.7", ""},
        {"2001:db8::1", ""},
        {"", "the name is empty"},
        {"a..b", "the name has an empty label"},
        {"-a.example", "a label begins or ends with a hyphen"},
        {std::string(64, 'a') + ".example", "a label is longer than 63 characters"},
        {"a b", "it holds a character a host name cannot hold"},
        {"[::1]", "it holds a character a host name cannot hold"},
    };
    for (const auto& [host, reason] : cases) {
        auto r = carrier_probe::check_server_name(host);
        EXPECT_EQ(r.ok() ? "" : r.error(), reason) << host;
    }
}

TEST_F(TlsConnect, StraightOutTheResolverAndTheTimeLimitAreUsed) {
    TlsOrigin origin(ca.issue("DNS:localhost"), answer_with(kReply));
    auto stream = tls_connect_to_port(std::nullopt, "localhost", origin.address().port, kLimit);
    ASSERT_TRUE(stream.ok()) << stream.error();
    EXPECT_EQ(exchange(*stream), kReply);
}

TEST_F(TlsConnect, StraightOutAConnectThatHangsEndsAtTheCallsLimit) {
    // A listener whose accept queue is full drops new connection attempts,
    // so a connect to it waits on the system's own retries (minutes).
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    platform::UniqueFd listener(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port was left at zero for the system to choose, and getsockname reads it back below. A
    // backlog of 0 still lets Linux queue a connection, which is why the queue has to be filled.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin_port);
    // These stay open until the end of the test so that the queue remains full while the real
    // connect is tried.
    std::vector<platform::TcpStream> fillers;
    for (int i = 0; i < 4; ++i) {
        auto c = platform::connect_tcp(platform::SocketAddress::loopback(port), std::chrono::milliseconds(300));
        if (!c) break; // the queue is full
        fillers.push_back(std::move(c).value());
    }
    // 500 ms is far below the system's retry time, so the timeout can only come from this limit.
    auto stream = tls_connect_to_port(std::nullopt, "127.0.0.1", port, std::chrono::milliseconds(500));
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), "cannot reach 127.0.0.1: the connection timed out");
}

} // namespace
