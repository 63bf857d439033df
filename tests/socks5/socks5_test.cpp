/*
 * Runs socks5_connect against a loopback listener that plays back fixed replies, then checks both
 * the result and the exact bytes the client sent. A test fills in the two replies, connects, and
 * only then reads the recorded greeting and request, which the listener's handler stores under a
 * mutex. Where no request is expected, the server is stopped before the record is read. The last
 * tests look at the socket options of the returned stream and at an address where nothing listens.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>

#include "http_bridge/loopback_doubles.hpp"
#include "socks5/socks5.hpp"
#include "support/fake_app.hpp"

namespace {

using doubles::LoopbackServer;
using platform::TcpStream;
using namespace std::chrono_literals;

// A SOCKS5 listener that answers from a script and records what it was sent.
struct ScriptedListener {
    // serve() reads both replies without the lock, so set them before connecting.
    std::string method_reply;
    std::string connect_reply;
    std::mutex mutex;
    std::string greeting;
    std::string request;
    // Declared last, so it is built after the strings and the mutex its handler uses, and
    // destroyed before them.
    LoopbackServer server{[this](TcpStream& s) { serve(s); }};

    // Plays one exchange in order: greeting, method reply, request, connect reply, relayed text. A
    // failed read, or a failed write of the method reply, ends it there, so `request` stays empty
    // when the client gives up after the method reply.
    void serve(TcpStream& s) {
        (void)s.set_read_timeout(20s);
        std::string g(3, '\0');
        if (!s.read_exact(g)) return;
        {
            std::lock_guard lock(mutex);
            greeting = g;
        }
        if (!s.write_all(method_reply)) return;
        std::string head(5, '\0');
        if (!s.read_exact(head)) return;
        // The fifth byte is the host length, and two port bytes follow the host: "example.test"
        // gives 12 + 2 = 14 more bytes. The cast keeps lengths above 127 from turning negative
        // where char is signed.
        std::string rest(static_cast<unsigned char>(head[4]) + 2u, '\0');
        if (!s.read_exact(rest)) return;
        {
            std::lock_guard lock(mutex);
            request = head + rest;
        }
        (void)s.write_all(connect_reply);
        (void)s.write_all("first relayed byte");
        // Ends the outgoing side so that a client reading to the end can finish; otherwise both
        // sides would wait for each other.
        s.shutdown_write();
        (void)doubles::read_to_end(s);
    }
    std::string seen_request() {
        std::lock_guard lock(mutex);
        return request;
    }
    std::string seen_greeting() {
        std::lock_guard lock(mutex);
        return greeting;
    }
};

using doubles::bytes;

TEST(Socks5Connect, AnswersEachReplyOfTheListener) {
    struct Case {
        const char* what;
        std::string method_reply;
        std::string connect_reply;
        std::string want_error; // empty: success
        // False when the method reply alone must end the attempt.
        bool request_sent;
    };
    const std::string refused = "the SOCKS5 listener refused an unauthenticated connection";
    // The successful replies differ in how much must be read before the relayed text: 4 + 2 port
    // bytes for IPv4, 16 + 2 for IPv6, and for a name its length byte, here 10, then 10 + 2. One
    // byte too many or too few would show up in the text read afterwards.
    const Case cases[] = {
        {"method 2 asked for", bytes({5, 2}), "", refused, false},
        {"no acceptable method", bytes({5, 0xFF}), "", refused, false},
        {"wrong version", bytes({4, 0}), "", refused, false},
        {"IPv4 bound address", bytes({5, 0}), bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), "", true},
        {"version byte ignored", bytes({5, 0}), bytes({4, 0, 9, 1, 1, 2, 3, 4, 0, 80}), "", true},
        {"IPv6 bound address", bytes({5, 0}), bytes({5, 0, 0, 4}) + std::string(18, '\x01'), "", true},
        {"name bound address", bytes({5, 0}), bytes({5, 0, 0, 3, 10}) + std::string(12, 'n'), "", true},
        {"refused", bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
         "the tunnel refused the connection (SOCKS5 reply 5)", true},
        {"unknown type", bytes({5, 0}), bytes({5, 0, 0, 9}), "unknown SOCKS5 address type 9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedListener listener;
        listener.method_reply = c.method_reply;
        listener.connect_reply = c.connect_reply;
        auto r = socks5::socks5_connect(listener.server.address(), "example.test", 8080, 20s);
        ASSERT_TRUE(testing_support::eventually([&] { return !listener.seen_greeting().empty(); }));
        EXPECT_EQ(listener.seen_greeting(), bytes({5, 1, 0}));
        if (c.want_error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            // The stream starts at the first relayed byte.
            EXPECT_EQ(doubles::read_to_end(*r), "first relayed byte");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.want_error);
        }
        if (c.request_sent) {
            // The listener stores the request before it sends connect_reply, so no wait is needed
            // here. 12 is the host length, and port 8080 is 0x1F90, high byte first.
            EXPECT_EQ(listener.seen_request(), bytes({5, 1, 0, 3, 12}) + "example.test" + bytes({0x1F, 0x90}));
        } else {
            // Checked while the server still runs, an empty request could just mean that the look
            // came too early.
            listener.server.stop();
            EXPECT_EQ(listener.seen_request(), "");
        }
    }
}

TEST(Socks5Connect, ABoundAddressCutShortIsAnIoFailure) {
    ScriptedListener listener;
    listener.method_reply = bytes({5, 0});
    // The length byte promises 200 + 2 bytes, but only the 18 of the relayed text follow before
    // the end.
    listener.connect_reply = bytes({5, 0, 0, 3, 200}); // then "first relayed byte" and the end
    auto r = socks5::socks5_connect(listener.server.address(), "h", 1, 20s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the connection closed early");
}

TEST(Socks5Connect, HostLengthFitsOneByte) {
    // 255 is the largest length one byte holds; 256 would wrap to 0. The overlong host is turned
    // down with the greeting sent but no request, while an empty host goes out with length 0.
    for (std::size_t length : {0u, 255u, 256u}) {
        SCOPED_TRACE(length);
        ScriptedListener listener;
        listener.method_reply = bytes({5, 0});
        listener.connect_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
        const std::string host(length, 'h');
        auto r = socks5::socks5_connect(listener.server.address(), host, 443, 20s);
        if (length > 255) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "host is too long");
            ASSERT_TRUE(testing_support::eventually([&] { return !listener.seen_greeting().empty(); }));
            listener.server.stop();
            EXPECT_EQ(listener.seen_request(), "");
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            // Port 443 is 0x01BB, sent as 1 and 0xBB.
            EXPECT_EQ(listener.seen_request(), bytes({5, 1, 0, 3, static_cast<int>(length)}) + host + bytes({1, 0xBB}));
        }
    }
}

TEST(Socks5Connect, TheStreamComesBackWithoutReadTimeoutAndWithNoDelay) {
    ScriptedListener listener;
    listener.method_reply = bytes({5, 0});
    listener.connect_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    auto r = socks5::socks5_connect(listener.server.address(), "h", 1, 3s);
    ASSERT_TRUE(r.ok()) << r.error();
    // Starts nonzero, so the zeros expected below must come from getsockopt. A zero timeval means
    // reads wait without limit, although 3s was passed to the connect.
    timeval tv{1, 1};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(r->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    int nodelay = 0;
    len = sizeof nodelay;
    ASSERT_EQ(getsockopt(r->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

TEST(Socks5Connect, NoListenerIsTheSystemsFailure) {
    platform::SocketAddress nowhere;
    {
        // Takes the address of a server that is gone at the end of this scope, so the address is
        // well formed but nothing accepts there.
        LoopbackServer gone([](TcpStream&) {});
        nowhere = gone.address();
    }
    auto r = socks5::socks5_connect(nowhere, "h", 1, 3s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Connection refused");
}

} // namespace
