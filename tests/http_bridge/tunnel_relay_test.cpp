#include "http_bridge/tunnel_relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "http_bridge/loopback_doubles.hpp"
#include "support/fake_app.hpp"

namespace {

using platform::TcpStream;
using testing_support::eventually;
using namespace std::chrono_literals;

// Two ends of one loopback connection.
std::pair<TcpStream, TcpStream> tcp_pair() {
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    EXPECT_TRUE(listener.ok());
    auto near = platform::connect_tcp(*listener->local_address(), 20s);
    EXPECT_TRUE(near.ok());
    auto far = listener->accept();
    EXPECT_TRUE(far.ok());
    (void)near->set_read_timeout(60s);
    (void)far->set_read_timeout(60s);
    return {std::move(near).value(), std::move(far).value()};
}

std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4093) % 251);
    return s;
}

// A tunnel through the relay: `client` and `upstream` are the far ends.
// Carried `from_here`, its first exchanges run on a thread of the test's
// until it goes to the loops.
struct Tunnel {
    TcpStream client;
    TcpStream upstream;
    std::jthread carrier; // joined as the tunnel goes
};
Tunnel carried(http_bridge::TunnelRelay& relay, bool from_here = false) {
    auto [client, client_leg] = tcp_pair();
    auto [upstream_leg, upstream] = tcp_pair();
    Tunnel t{std::move(client), std::move(upstream), {}};
    if (!from_here) {
        relay.carry(std::move(client_leg), std::move(upstream_leg), std::nullopt);
        return t;
    }
    t.carrier = std::jthread([&relay, c = std::move(client_leg), u = std::move(upstream_leg)]() mutable {
        relay.carry_from_here(std::move(c), std::move(u), std::nullopt);
    });
    return t;
}

// Reads exactly `size` bytes in small reads with pauses, so the relay's
// writes toward this end fill up and it has to hold bytes back.
std::string read_slowly(TcpStream& s, std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
        auto n = s.read_some(std::span<char>(buffer, std::min(sizeof buffer, size - out.size())));
        if (!n || *n == 0) break;
        out.append(buffer, *n);
        if (out.size() % (1 << 20) < sizeof buffer) std::this_thread::sleep_for(5ms);
    }
    return out;
}

// Carried from the start on the thread that opened it, a tunnel whose peers
// hold back goes to the loops with the bytes they have not taken.
TEST(TunnelRelay, BulkBothWaysAtOnceArrivesWholeAndEachHalfCloseIsPassedOn) {
    for (const bool from_here : {false, true}) {
        SCOPED_TRACE(from_here ? "first exchanges on the opening thread" : "from the loops");
        auto relay = http_bridge::TunnelRelay::start(1);
        ASSERT_TRUE(relay.ok()) << relay.error();
        Tunnel t = carried(**relay, from_here);
        const std::string up = pattern(24 << 20, 'a');
        const std::string down = pattern(24 << 20, 'k');
        std::string upstream_got, client_got;
        std::thread client_writer([&] { EXPECT_TRUE(t.client.write_all(up).ok()); });
        std::thread upstream_writer([&] { EXPECT_TRUE(t.upstream.write_all(down).ok()); });
        std::thread upstream_reader([&] { upstream_got = read_slowly(t.upstream, up.size()); });
        client_got = read_slowly(t.client, down.size());
        client_writer.join();
        upstream_writer.join();
        upstream_reader.join();
        EXPECT_TRUE(upstream_got == up) << upstream_got.size() << " of " << up.size() << " bytes, or changed ones";
        EXPECT_TRUE(client_got == down) << client_got.size() << " of " << down.size() << " bytes, or changed ones";

        // The client is done sending: the upstream sees the end and can still answer.
        t.client.shutdown_write();
        EXPECT_EQ(doubles::read_to_end(t.upstream), "");
        ASSERT_TRUE(t.upstream.write_all("after the client's end").ok());
        t.upstream.shutdown_write();
        EXPECT_EQ(doubles::read_to_end(t.client), "after the client's end");
        EXPECT_TRUE(eventually([&] { return (*relay)->open_tunnels() == 0; }, 20s));
    }
}

TEST(TunnelRelay, AVanishedPeerEndsTheTunnelForTheOtherOne) {
    auto relay = http_bridge::TunnelRelay::start(1);
    ASSERT_TRUE(relay.ok()) << relay.error();
    // The client goes with a reset, as a crashed one does, or closes while
    // bytes still come, as a browser that cancels a download does (the test
    // process does not ignore SIGPIPE).
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Tunnel t = carried(**relay);
        std::thread firehose([&] {
            const std::string chunk(65536, 'x');
            while (t.upstream.write_all(chunk).ok()) {}
        });
        std::string some(1 << 20, '\0');
        ASSERT_TRUE(t.client.read_exact(some).ok());
        if (reset) {
            linger hard{1, 0};
            ASSERT_EQ(setsockopt(t.client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
        t.client.close();
        firehose.join(); // ends only when the relay let go of the upstream
        EXPECT_TRUE(eventually([&] { return (*relay)->open_tunnels() == 0; }, 20s));
    }
}

TEST(TunnelRelay, TunnelsOutliveTheRelaysOwnerAndThenLeaveNoThreadOrDescriptor) {
    const int fds_before = doubles::open_descriptors();
    const int threads_before = doubles::running_threads();
    std::vector<Tunnel> tunnels;
    {
        auto relay = http_bridge::TunnelRelay::start(2);
        ASSERT_TRUE(relay.ok()) << relay.error();
        for (int i = 0; i < 20; ++i) tunnels.push_back(carried(**relay));
    }
    for (auto& t : tunnels) {
        ASSERT_TRUE(t.client.write_all("ping").ok());
        std::string got(4, '\0');
        ASSERT_TRUE(t.upstream.read_exact(got).ok());
        EXPECT_EQ(got, "ping");
        ASSERT_TRUE(t.upstream.write_all("pong").ok());
        ASSERT_TRUE(t.client.read_exact(got).ok());
        EXPECT_EQ(got, "pong");
    }
    // Bursts on a few of them, each of which goes through a pipe of its own.
    const std::string burst = pattern(4 << 20, 'b');
    for (std::size_t i = 0; i < 4; ++i) {
        auto& t = tunnels[i];
        std::thread writer([&] { EXPECT_TRUE(t.upstream.write_all(burst).ok()); });
        EXPECT_TRUE(read_slowly(t.client, burst.size()) == burst);
        writer.join();
    }
    tunnels.clear();
    EXPECT_TRUE(eventually([&] { return doubles::open_descriptors() <= fds_before; }, 60s))
        << doubles::open_descriptors() << " descriptors open, " << fds_before << " before";
    EXPECT_TRUE(eventually([&] { return doubles::running_threads() <= threads_before; }, 60s))
        << doubles::running_threads() << " threads, " << threads_before << " before";
}

} // namespace
