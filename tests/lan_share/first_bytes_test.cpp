// The target's first bytes, sent by the SOCKS5 upstream in the same write
// as its reply, reach the client on every way in: a server that speaks
// first loses nothing, whatever form of address the reply names.
#include <gtest/gtest.h>

#include <optional>

#include "http_bridge/http_bridge.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "lan_share/lan_share.hpp"
#include "support/fake_app.hpp"

namespace {

using doubles::bytes;
using platform::SocketAddress;
using platform::TcpStream;
using namespace std::chrono_literals;

// A SOCKS5 upstream that answers every request with `reply` and the
// target's first bytes in one write, then ends its side.
struct SpeakingFirstUpstream {
    std::string reply;
    std::string first_bytes;
    doubles::LoopbackServer server{[this](TcpStream& s) { serve(s); }};

    void serve(TcpStream& s) {
        (void)s.set_read_timeout(20s);
        std::string greeting(3, '\0');
        std::string head(5, '\0');
        if (!s.read_exact(greeting) || !s.write_all(bytes({5, 0})) || !s.read_exact(head)) return;
        std::string rest(static_cast<unsigned char>(head[4]) + 2u, '\0');
        if (!s.read_exact(rest) || !s.write_all(reply + first_bytes)) return;
        s.shutdown_write();
        (void)doubles::read_to_end(s);
    }
};

std::uint16_t port_of(const LanDoor& door) {
    auto address = door.status().address.value_or(":0");
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(FirstTargetBytes, ComeWithTheReplyAndReachTheClientOnEveryWayIn) {
    struct Reply {
        const char* form;
        std::string bytes;
    };
    const Reply replies[] = {
        {"IPv4", bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 80})},
        {"IPv6", bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80})},
        {"short name", bytes({5, 0, 0, 3, 1, 'n', 0, 80})},
    };
    // An answer the origin sends before it has read a request, as a plain
    // request's answer would come.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    testing_support::FakeApp app;
    for (const auto& r : replies) {
        SCOPED_TRACE(r.form);
        SpeakingFirstUpstream upstream{r.bytes, answer};
        auto bridge = HttpBridge::start(upstream.server.address(), app.timings());
        ASSERT_TRUE(bridge.ok()) << bridge.error();
        LanDoor share;
        LanSettings settings;
        settings.enabled = true;
        settings.port = 0;
        ASSERT_TRUE(share.start(upstream.server.address(), settings, app.timings()).ok());
        const auto share_at = SocketAddress::loopback(port_of(share));

        EXPECT_EQ(doubles::exchange(bridge->address(), "CONNECT speaks.test:25 HTTP/1.1\r\n\r\n", true),
                  "HTTP/1.1 200 Connection established\r\n\r\n" + answer);
        EXPECT_EQ(doubles::exchange(bridge->address(), "GET http://speaks.test/ HTTP/1.1\r\n\r\n", true),
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        EXPECT_EQ(
            doubles::exchange(share_at, "POST http://speaks.test/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        EXPECT_EQ(doubles::exchange(share_at, bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "speaks.test" + bytes({0, 25}), true),
                  bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + answer);
    }
}

} // namespace
