#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "http_bridge/loopback_doubles.hpp"
#include "socks5/socks5_dialer.hpp"
#include "socks5/socks5_internal.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"

namespace {

using doubles::LoopbackServer;
using platform::TcpStream;
using testing_support::eventually;
using namespace std::chrono_literals;

using doubles::bytes;
// A SOCKS5 listener that records each connection: whether it greeted, the
// host it asked for, and whether it has closed. Connections that greeted
// and asked nothing yet can be cut, as a listener that gave up on them.
struct RecordingListener {
    struct Connection {
        bool greeted = false;
        std::string host;
        bool closed = false;
    };
    // The reply to every request.
    std::string reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

    std::mutex mutex;
    std::vector<Connection> connections;
    std::set<int> waiting; // second descriptors of the greeted ones
    LoopbackServer server{[this](TcpStream& s) { serve(s); }};

    ~RecordingListener() {
        server.stop();
        // The handlers use this object: none may outlive it, the one of a
        // connection taken just now included.
        EXPECT_TRUE(eventually([&] {
            cut_waiting();
            return server.finished() == server.accepted();
        }));
    }

    void serve(TcpStream& s) {
        std::size_t at;
        {
            std::lock_guard lock(mutex);
            at = connections.size();
            connections.emplace_back();
        }
        int held = -1;
        serve_one(s, at, held);
        std::lock_guard lock(mutex);
        if (held >= 0) {
            waiting.erase(held);
            ::close(held);
        }
        connections[at].closed = true;
    }
    void serve_one(TcpStream& s, std::size_t at, int& held) {
        (void)s.set_read_timeout(20s);
        std::string greeting(3, '\0');
        if (!s.read_exact(greeting) || greeting != bytes({5, 1, 0})) return;
        {
            std::lock_guard lock(mutex);
            connections[at].greeted = true;
            held = ::dup(s.fd());
            waiting.insert(held);
        }
        if (!s.write_all(bytes({5, 0}))) return;
        std::string head(5, '\0');
        if (!s.read_exact(head)) return;
        std::string rest(static_cast<unsigned char>(head[4]) + 2u, '\0');
        if (!s.read_exact(rest)) return;
        {
            std::lock_guard lock(mutex);
            waiting.erase(held);
            ::close(held);
            held = -1;
            connections[at].host = rest.substr(0, rest.size() - 2);
        }
        if (!s.write_all(reply) || !s.write_all("relayed")) return;
        s.shutdown_write();
        (void)doubles::read_to_end(s);
    }

    void cut_waiting() {
        std::lock_guard lock(mutex);
        for (int fd : waiting) ::shutdown(fd, SHUT_RDWR);
    }
    std::vector<Connection> seen() {
        std::lock_guard lock(mutex);
        return connections;
    }
    // Greeted, asked nothing and still open.
    std::size_t kept_open() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& c : connections) n += c.greeted && c.host.empty() && !c.closed;
        return n;
    }
};

// What came through a tunnel: the bytes that came with the reply, then the rest.
std::string through(socks5::Socks5Tunnel& tunnel) { return tunnel.first_bytes + doubles::read_to_end(tunnel.stream); }

TEST(Socks5Dialer, TheNextRequestGoesOnAConnectionGreetedAheadOfIt) {
    RecordingListener listener;
    socks5::Socks5Dialer dialer(20s);
    auto first = dialer.connect(listener.server.address(), "first.test", 80, 20s);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(through(*first), "relayed");
    // The second connection is greeted before a second request exists.
    ASSERT_TRUE(eventually([&] { return listener.kept_open() == 1 && dialer.kept() == 1; }));

    auto second = dialer.connect(listener.server.address(), "second.test", 443, 20s);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(through(*second), "relayed");
    ASSERT_TRUE(eventually([&] { return listener.seen().size() == 3 && listener.kept_open() == 1; }));
    auto seen = listener.seen();
    EXPECT_EQ(seen[0].host, "first.test");
    EXPECT_EQ(seen[1].host, "second.test");
    EXPECT_EQ(seen[2].host, "");
}

TEST(Socks5Dialer, AKeptConnectionTheListenerGaveUpOnIsReplacedUnseen) {
    RecordingListener listener;
    socks5::Socks5Dialer dialer(20s);
    ASSERT_TRUE(dialer.connect(listener.server.address(), "first.test", 80, 20s).ok());
    ASSERT_TRUE(eventually([&] { return listener.kept_open() == 1 && dialer.kept() == 1; }));
    listener.cut_waiting();
    ASSERT_TRUE(eventually([&] { return listener.kept_open() == 0; }));

    auto again = dialer.connect(listener.server.address(), "again.test", 80, 20s);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(through(*again), "relayed");
    auto seen = listener.seen();
    EXPECT_EQ(seen[1].host, "") << "the connection cut";
    EXPECT_EQ(std::count_if(seen.begin() + 2, seen.end(), [](const auto& c) { return c.host == "again.test"; }), 1);

    // With the listener gone as well, the failure is the system's, as
    // without a kept connection.
    ASSERT_TRUE(eventually([&] { return listener.kept_open() == 1 && dialer.kept() == 1; }));
    listener.server.stop();
    listener.cut_waiting();
    auto gone = dialer.connect(listener.server.address(), "gone.test", 80, 20s);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Connection refused");
}

TEST(Socks5Dialer, ARefusedRequestOrAnOverlongHostIsNotTriedAgain) {
    RecordingListener listener;
    listener.reply = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
    socks5::Socks5Dialer dialer(20s);
    for (const char* host : {"fresh.test", "kept.test"}) {
        SCOPED_TRACE(host);
        auto r = dialer.connect(listener.server.address(), host, 80, 20s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the tunnel refused the connection (SOCKS5 reply 5)");
        ASSERT_TRUE(eventually([&] { return listener.kept_open() == 1 && dialer.kept() == 1; }));
    }
    std::size_t asked = 0;
    for (const auto& c : listener.seen()) asked += !c.host.empty();
    EXPECT_EQ(asked, 2u);

    // Nor is a host too long to name: it fails on the kept connection and
    // opens no other.
    const auto connections = listener.seen().size();
    auto r = dialer.connect(listener.server.address(), std::string(256, 'h'), 80, 20s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "host is too long");
    EXPECT_TRUE(eventually([&] { return listener.kept_open() == 0; }));
    EXPECT_EQ(listener.seen().size(), connections);
}

TEST(Socks5Dialer, AKeptConnectionIsClosedOnceTooOldWhenTheDialerGoesOrForAnotherListener) {
    RecordingListener listener;
    {
        socks5::Socks5Dialer dialer(50ms);
        ASSERT_TRUE(dialer.connect(listener.server.address(), "old.test", 80, 20s).ok());
        ASSERT_TRUE(eventually([&] { return listener.seen().size() == 2; }));
        EXPECT_TRUE(eventually([&] { return listener.seen()[1].closed && dialer.kept() == 0; }));
    }
    {
        socks5::Socks5Dialer dialer(20s);
        ASSERT_TRUE(dialer.connect(listener.server.address(), "going.test", 80, 20s).ok());
        ASSERT_TRUE(eventually([&] { return listener.kept_open() == 1 && dialer.kept() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return listener.kept_open() == 0; })) << "the dialer went";

    RecordingListener other;
    socks5::Socks5Dialer dialer(20s);
    ASSERT_TRUE(dialer.connect(listener.server.address(), "here.test", 80, 20s).ok());
    ASSERT_TRUE(eventually([&] { return listener.kept_open() == 1 && dialer.kept() == 1; }));
    auto there = dialer.connect(other.server.address(), "there.test", 80, 20s);
    ASSERT_TRUE(there.ok()) << there.error();
    EXPECT_EQ(other.seen()[0].host, "there.test");
    EXPECT_TRUE(eventually([&] { return listener.kept_open() == 0; })) << "kept for the first listener";
    for (const auto& c : listener.seen()) EXPECT_NE(c.host, "there.test");
}

// While traffic is held the dialer dials nothing: whatever listens at the
// tunnel's address then is not the tunnel. The connection it kept goes at
// once, and once the hold ends it dials again.
TEST(Socks5Dialer, AHeldDialerDialsNothingAndClosesWhatItKept) {
    RecordingListener listener;
    socks5::Socks5Dialer dialer(60s);
    ASSERT_TRUE(dialer.connect(listener.server.address(), "first.test", 80, 20s).ok());
    ASSERT_TRUE(eventually([&] { return listener.kept_open() == 1 && dialer.kept() == 1; }));

    dialer.hold();
    EXPECT_EQ(dialer.kept(), 0u);
    EXPECT_TRUE(eventually([&] { return listener.kept_open() == 0; }));
    auto held = dialer.connect(listener.server.address(), "held.test", 80, 20s);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), socks5::kTrafficHeld);
    EXPECT_EQ(listener.server.accepted(), 2);

    dialer.release_hold();
    auto again = dialer.connect(listener.server.address(), "again.test", 80, 20s);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(through(*again), "relayed");
}

} // namespace

namespace {

// A connected pair standing in for a kept connection and its far end.
std::pair<TcpStream, TcpStream> connected_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {TcpStream(platform::UniqueFd(fds[0])), TcpStream(platform::UniqueFd(fds[1]))};
}

// The far end saw its connection closed (reset, when it had sent bytes
// that were never read).
bool closed(TcpStream& far) {
    (void)far.set_read_timeout(20s);
    char c;
    auto n = far.read_some(std::span<char>(&c, 1));
    return n.ok() ? *n == 0 : n.error() != "the read timed out";
}

const auto kUpstream = platform::SocketAddress::loopback(1080);

TEST(Socks5Dialer, ConnectionsKeptToOriginsAreBoundedPerOriginAndInAllAndOnlyLiveOnesAreHandedOut) {
    socks5::Socks5Dialer dialer(20s, socks5::OriginPoolBounds{2, 3, 20s});
    std::vector<TcpStream> far;
    auto keep = [&](const char* host) {
        auto [near, other] = connected_pair();
        dialer.keep_origin(std::move(near), kUpstream, host, 80, dialer.epoch());
        far.push_back(std::move(other));
    };
    keep("a.test");
    keep("a.test");
    keep("a.test");
    EXPECT_EQ(dialer.kept_origins(), 2u);
    EXPECT_TRUE(closed(far[0])) << "the oldest for that origin goes";
    keep("b.test");
    EXPECT_EQ(dialer.kept_origins(), 3u);
    keep("b.test");
    EXPECT_EQ(dialer.kept_origins(), 3u);
    EXPECT_TRUE(closed(far[1])) << "the oldest of all goes";

    // Only for its own origin through its own listener, the most recent first.
    EXPECT_FALSE(dialer.take_origin(kUpstream, "a.test", 81));
    EXPECT_FALSE(dialer.take_origin(platform::SocketAddress::loopback(1081), "a.test", 80));
    auto a = dialer.take_origin(kUpstream, "a.test", 80);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->write_all("x").ok());
    char c;
    ASSERT_TRUE(far[2].read_exact(std::span<char>(&c, 1)).ok());
    EXPECT_FALSE(dialer.take_origin(kUpstream, "a.test", 80));

    // One its origin closed, or one it sent something on unasked, is
    // dropped rather than handed out.
    ASSERT_TRUE(far[4].write_all("HTTP/1.1 408 Request Timeout\r\n\r\n").ok());
    far[3].close();
    EXPECT_FALSE(dialer.take_origin(kUpstream, "b.test", 80));
    EXPECT_EQ(dialer.kept_origins(), 0u);
    EXPECT_TRUE(closed(far[4]));
}

TEST(Socks5Dialer, HoldingOrForgettingClosesWhatWasKeptForOriginsAndRefusesWhatWasOpenedBefore) {
    socks5::Socks5Dialer dialer(20s, socks5::OriginPoolBounds{4, 8, 20s});
    auto [near, far] = connected_pair();
    const auto before = dialer.epoch();
    dialer.keep_origin(std::move(near), kUpstream, "a.test", 80, before);
    ASSERT_EQ(dialer.kept_origins(), 1u);
    dialer.hold();
    EXPECT_EQ(dialer.kept_origins(), 0u);
    EXPECT_TRUE(closed(far));

    auto [held, held_far] = connected_pair();
    dialer.keep_origin(std::move(held), kUpstream, "a.test", 80, dialer.epoch());
    EXPECT_EQ(dialer.kept_origins(), 0u) << "nothing is kept while held";
    EXPECT_TRUE(closed(held_far));

    dialer.release_hold();
    // A connection obtained before the hold is not kept after it either.
    auto [old, old_far] = connected_pair();
    dialer.keep_origin(std::move(old), kUpstream, "a.test", 80, before);
    EXPECT_EQ(dialer.kept_origins(), 0u);
    EXPECT_TRUE(closed(old_far));

    auto [fresh, fresh_far] = connected_pair();
    dialer.keep_origin(std::move(fresh), kUpstream, "a.test", 80, dialer.epoch());
    EXPECT_EQ(dialer.kept_origins(), 1u);
    dialer.forget_kept();
    EXPECT_EQ(dialer.kept_origins(), 0u);
    EXPECT_TRUE(closed(fresh_far));
}

TEST(Socks5Dialer, AConnectionKeptForAnOriginIsClosedOnceIdleTooLong) {
    socks5::Socks5Dialer dialer(20s, socks5::OriginPoolBounds{4, 8, 50ms});
    auto [near, far] = connected_pair();
    dialer.keep_origin(std::move(near), kUpstream, "a.test", 80, dialer.epoch());
    EXPECT_TRUE(closed(far));
    EXPECT_TRUE(eventually([&] { return dialer.kept_origins() == 0; }));
}

} // namespace

namespace {

// A SOCKS5 listener whose queue of clients not yet taken holds one: with
// one client queued, the next one's connect waits for the system to send
// its SYN again (a second later), as with a listener too busy to take more.
// The test takes the clients itself.
struct CrowdedListener {
    platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    platform::SocketAddress address;
    CrowdedListener() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        const int on = 1; // as a server has it, so another can bind the port once it is gone
        EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(fd.get(), 0), 0);
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
        address = platform::SocketAddress::loopback(ntohs(at.sin_port));
    }
    TcpStream take() {
        TcpStream s(platform::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        (void)s.set_read_timeout(20s);
        return s;
    }
    // A connection of the test's own that fills the queue.
    TcpStream fill() { return std::move(platform::connect_tcp(address, 1s)).value(); }
};

// Sockets of this namespace still sending their SYN to `port`.
int connects_under_way_to(std::uint16_t port) {
    int n = 0;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        n += state == "02" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted;
    }
    return n;
}

// A hold answers only once the dials begun before it have landed, so the
// caller can let the tunnel's port go knowing nothing of the program's is
// still on its way there.
TEST(Socks5Dialer, AHoldAnswersOnlyOnceTheDialsBegunBeforeItHaveLanded) {
    CrowdedListener listener;
    auto filler = listener.fill();
    socks5::Socks5Dialer dialer(60s);
    std::optional<platform::Result<socks5::Socks5Tunnel>> dialled;
    std::thread request([&] { dialled.emplace(dialer.connect(listener.address, "slow.test", 80, 10s)); });
    ASSERT_TRUE(eventually([&] { return connects_under_way_to(listener.address.port) == 1; }));

    int still_on_its_way = -1;
    std::thread holding([&] {
        dialer.hold();
        still_on_its_way = connects_under_way_to(listener.address.port);
    });
    auto queued = listener.take(); // the filler: room for the request's next SYN
    holding.join();
    request.join();
    EXPECT_EQ(still_on_its_way, 0) << "the hold answered while a dial was on its way";
    // The dial that landed across the hold is not used.
    ASSERT_TRUE(dialled.has_value());
    ASSERT_FALSE(dialled->ok());
    EXPECT_EQ(dialled->error(), socks5::kTrafficHeld);
}

// A request that looked at the hold before it came, and then waited for the
// connection being opened ahead of it, looks again before it dials: the
// port it would dial is no longer the tunnel's. Played until the hold comes
// while the request waits (the opening one gives up after 200 ms).
TEST(Socks5Dialer, ARequestThatWaitedAcrossAHoldDialsNothing) {
    int played = 0;
    for (int round = 0; round < 20 && played == 0; ++round) {
        auto listener = std::make_unique<CrowdedListener>();
        socks5::Socks5Dialer dialer(60s);
        std::optional<platform::Result<socks5::Socks5Tunnel>> first;
        std::thread first_request([&] { first.emplace(dialer.connect(listener->address, "first.test", 80, 10s)); });
        auto served = listener->take();
        std::string greeting(3, '\0');
        ASSERT_TRUE(served.read_exact(greeting).ok());
        // The queue full, the connection the dialer opens next for the
        // request after this one waits for its SYN to be taken.
        auto filler = listener->fill();
        ASSERT_TRUE(served.write_all(bytes({5, 0})).ok());
        std::string request(5 + 10 + 2, '\0');
        ASSERT_TRUE(served.read_exact(request).ok());
        ASSERT_TRUE(served.write_all(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})).ok());
        first_request.join();
        ASSERT_TRUE(first->ok()) << first->error();

        std::optional<platform::Result<socks5::Socks5Tunnel>> second;
        std::thread second_request([&] { second.emplace(dialer.connect(listener->address, "second.test", 80, 10s)); });
        const bool waits =
            eventually([&] { return dialer.waiting() == 1 || second.has_value(); }, 1s) && dialer.waiting() == 1;
        dialer.hold();
        // The tunnel's port goes to another process.
        const auto port = listener->address.port;
        listener.reset();
        filler.close();
        auto squatter = testing_support::Squatter::take(port);
        second_request.join();
        if (!waits || !squatter) continue; // the moment was missed: play it again
        ++played;
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->ok() ? "carried" : second->error(), socks5::kTrafficHeld);
        EXPECT_EQ(squatter->connections(), 0);
    }
    EXPECT_EQ(played, 1);
}

} // namespace

namespace {

// A request that comes just as another asks for the next connection waits
// for it, and the dialer's thread, asleep on the same condition, must be
// woken for it all the same: a wake that reaches only the waiting request
// leaves it waiting out its whole limit (here a minute) and the connection
// unopened. Which sleeper one wake reaches is the system's choice, so the
// moment is played many times.
TEST(Socks5Dialer, ARequestWaitingForTheNextConnectionIsServedFromItAtOnce) {
    RecordingListener listener;
    socks5::Socks5Dialer dialer(60s, socks5::OriginPoolBounds{8, 32, 60s}, 60s);
    ASSERT_TRUE(dialer.connect(listener.server.address(), "first.test", 80, 20s).ok());
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // One kept, the dialer's thread asleep with nothing asked of it.
        ASSERT_TRUE(eventually([&] { return dialer.kept() == 1 && listener.kept_open() == 1; }));
        std::optional<platform::Result<socks5::Socks5Tunnel>> waited;
        std::atomic<bool> served{false};
        std::thread waiting_request;
        socks5::before_waking_for_next_for_testing(dialer, [&] {
            socks5::before_waking_for_next_for_testing(dialer, nullptr);
            waiting_request = std::thread([&] {
                waited.emplace(dialer.connect(listener.server.address(), "waits.test", 80, 20s));
                served = true;
            });
            // Held here until it waits: close to the moment the wake comes.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (dialer.waiting() == 0 && !served && std::chrono::steady_clock::now() < until) {}
        });
        auto taking = dialer.connect(listener.server.address(), "takes.test", 80, 20s);
        ASSERT_TRUE(taking.ok()) << taking.error();
        const bool in_time = eventually([&] { return served.load(); });
        if (!in_time) dialer.hold(); // lets it go, to end the test
        waiting_request.join();
        ASSERT_TRUE(in_time) << "a request waited out its limit for the connection asked for";
        ASSERT_TRUE(waited->ok()) << waited->error();
        EXPECT_EQ(through(**waited), "relayed");
    }
    // Each request after the first went on a kept connection: none dialled
    // one of its own. The dialer keeps a connection once it has sent its
    // greeting, which the listener may not have taken yet.
    ASSERT_TRUE(eventually([&] { return dialer.kept() == 1 && listener.kept_open() == 1; }));
    EXPECT_EQ(listener.seen().size(), 2u + 2 * kRounds);
}

} // namespace
