// The socket interface: its address texts, the free ports it hands out, and
// the reads, writes and waits that never block.
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::IpLiteral;

TEST(IpLiteral, TellsTheTwoFormsFromEverythingElse) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        IpLiteral kind;
    } cases[] = {
        {"127.0.0.1", IpLiteral::v4},   {"0.0.0.0", IpLiteral::v4},      {"255.255.255.255", IpLiteral::v4},
        {"::1", IpLiteral::v6},         {"2001:db8::1", IpLiteral::v6},  {"::ffff:192.0.2.1", IpLiteral::v6},
        {"", IpLiteral::none},          {"256.0.0.1", IpLiteral::none},  {"01.2.3.4", IpLiteral::none},
        {"1.2.3", IpLiteral::none},     {"1.2.3.4:80", IpLiteral::none}, {"[::1]", IpLiteral::none},
        {"localhost", IpLiteral::none}, {" 1.2.3.4", IpLiteral::none},   {"1.2.3.4\0junk"sv, IpLiteral::none},
        {"::1\0"sv, IpLiteral::none},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ip_literal(c.text), c.kind) << '"' << std::string(c.text) << '"';
}

TEST(FreeLoopbackPort, IsFreeOnceHandedOut) {
    auto port = platform::free_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_NE(*port, 0);
    // Nothing holds it: a listener of the caller's own gets it.
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(*port));
    EXPECT_TRUE(listener.ok()) << listener.error();
}

using namespace std::chrono_literals;
using Transfer = platform::TcpStream::Transfer;
using platform::TcpStream;
using State = Transfer::State;

struct Pair {
    TcpStream near;
    TcpStream far;
};

// Port 0 lets the system choose. The connection is completed in the listener's backlog before
// accept() is called, so one thread can do both ends. `near` is the connecting end and `far` the
// accepted one.
Pair connected_pair() {
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    EXPECT_TRUE(listener.ok());
    auto near = platform::connect_tcp(*listener->local_address(), 5s);
    auto far = listener->accept();
    EXPECT_TRUE(near.ok() && far.ok());
    return {std::move(near).value(), std::move(far).value()};
}

// Until the near end has something to read: its bytes, its end or a failure.
void wait_for_near(const TcpStream& near) {
    const std::array<const TcpStream*, 1> streams{&near};
    auto ready = platform::wait_for_input(streams, std::nullopt);
    ASSERT_TRUE(ready.ok());
    ASSERT_TRUE((*ready)[0]);
}

// Comparing names instead of values makes a failed check readable in the test's output.
const char* state_name(State s) {
    switch (s) {
        case State::moved:
            return "moved";
        case State::would_block:
            return "would_block";
        case State::ended:
            return "ended";
        case State::failed:
            return "failed";
    }
    return "?";
}

TEST(TcpStreamReadReady, TellsBytesNothingYetThePeersEndAndAResetApartWithoutWaiting) {
    struct Case {
        const char* name;
        // What the far end does; true when the near end then has something.
        std::function<bool(Pair&)> far_does;
        // What read_ready must report on the near end. `bytes` is empty for every state but
        // `moved`, which also checks that the other states count no bytes.
        State state;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // A stream with no timeout would wait here for ever.
        {"nothing sent", [](Pair&) { return false; }, State::would_block, ""},
        {"bytes sent", [](Pair& p) { return p.far.write_all("abc").ok(); }, State::moved, "abc"},
        {"end of stream",
         [](Pair& p) {
             p.far.shutdown_write();
             return true;
         },
         State::ended, ""},
        // Closing with bytes not read resets the connection.
        {"reset",
         [](Pair& p) {
             EXPECT_TRUE(p.near.write_all("x").ok());
             // The byte must have arrived before the far end closes. Closing with nothing unread
             // would send an ordinary end, and the near end would report `ended` instead of
             // `failed`.
             EXPECT_TRUE(platform::wait_for_input(std::array<const TcpStream*, 1>{&p.far}, std::nullopt).ok());
             p.far.close();
             return true;
         },
         State::failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = connected_pair();
        // Bytes, an end or a reset may take a moment to arrive even over loopback, so read_ready
        // is called only once there is something to find. With nothing sent this wait would not
        // return, so it is skipped.
        if (c.far_does(p)) wait_for_near(p.near);
        std::array<char, 16> buffer{};
        const Transfer got = p.near.read_ready(buffer);
        EXPECT_STREQ(state_name(got.state), state_name(c.state));
        EXPECT_EQ(std::string(buffer.data(), got.bytes), c.bytes);
    }
}

TEST(TcpStreamWriteReady, WritesWhatTheSocketTakesNowAndFailsAfterItsOwnEndWithoutASignal) {
    {
        SCOPED_TRACE("a peer that reads nothing");
        Pair p = connected_pair();
        // 64 MiB is meant to be far more than the socket buffers take while the peer reads
        // nothing, so the write has to stop partway.
        const std::string big(64 << 20, 'b');
        const Transfer sent = p.near.write_ready(big);
        // A partial write reports `would_block` together with the count of bytes that did go. A
        // caller has to look at both and go on from that count, or it would send the beginning
        // twice.
        EXPECT_STREQ(state_name(sent.state), "would_block");
        EXPECT_GT(sent.bytes, 0u);
        EXPECT_LT(sent.bytes, big.size());
        // What went is there to read, whole and in order.
        p.far.set_read_deadline(std::chrono::steady_clock::now() + 20s);
        // read_exact fills the string at the size it has, so this length decides how much is read.
        std::string head(4096, '\0');
        ASSERT_TRUE(p.far.read_exact(head).ok());
        EXPECT_EQ(head, big.substr(0, head.size()));
    }
    {
        SCOPED_TRACE("a small write");
        Pair p = connected_pair();
        const Transfer sent = p.near.write_ready("hello");
        EXPECT_STREQ(state_name(sent.state), "moved");
        EXPECT_EQ(sent.bytes, 5u);
    }
    {
        // A SIGPIPE would end the test program here.
        SCOPED_TRACE("after its own end");
        // Only the near end's sending side is closed, so the next write fails locally without
        // waiting on the peer.
        Pair p = connected_pair();
        p.near.shutdown_write();
        const Transfer sent = p.near.write_ready("late");
        EXPECT_STREQ(state_name(sent.state), "failed");
        EXPECT_EQ(sent.bytes, 0u);
    }
}

TEST(WaitForInput, MarksOnlyTheStreamsWithInputByTheirPlaceAndNoneWhenTheTimePasses) {
    Pair quiet = connected_pair();
    Pair talking = connected_pair();
    // A null entry keeps its place and does not count as ready, so the answer has the same
    // positions as this array: 0 is null, 1 is quiet, 2 is talking.
    const std::array<const TcpStream*, 3> streams{nullptr, &quiet.near, &talking.near};
    // Time running out is an ok answer with nothing marked, not an error.
    auto none = platform::wait_for_input(streams, 1ms);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->any());

    ASSERT_TRUE(talking.far.write_all("x").ok());
    auto ready = platform::wait_for_input(streams, std::nullopt);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE((*ready)[0]);
    EXPECT_FALSE((*ready)[1]);
    EXPECT_TRUE((*ready)[2]);

    // Its end is input too.
    quiet.far.shutdown_write();
    talking.near.close();
    const std::array<const TcpStream*, 2> again{&quiet.near, nullptr};
    ready = platform::wait_for_input(again, std::nullopt);
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE((*ready)[0]);

    // The stream repeated here already has input, its end, so the failure can only come from the
    // number of entries: one more than kMost is refused, not cut down to what fits.
    std::vector<const TcpStream*> too_many(platform::ReadyStreams::kMost + 1, &quiet.near);
    EXPECT_FALSE(platform::wait_for_input(too_many, 1ms).ok());
}

TEST(ShutdownHandle, WakesAReaderOfItsStreamAndLeavesAStreamThatReusedTheNumberAlone) {
    Pair p = connected_pair();
    auto handle = p.far.shutdown_handle();
    ASSERT_TRUE(handle);
    // The shutdown may come before or after this thread blocks in its read. Both orders give the
    // same result, since a read on a stream already shut down sees the end as well.
    auto read = std::async(std::launch::async, [&] {
        std::array<char, 8> buffer{};
        auto n = p.far.read_some(buffer);
        return n.ok() && *n == 0;
    });
    handle->shutdown_both();
    EXPECT_TRUE(read.get()); // the blocked read sees an end at once

    // The number the closed stream had names a new socket now.
    Pair first = connected_pair();
    auto stale = first.far.shutdown_handle();
    ASSERT_TRUE(stale);
    const int number = first.far.fd();
    first.far.close();
    // The system hands out the lowest free descriptor number, so one end of the new pair probably
    // gets the one just closed. If neither does, the case would prove nothing and is skipped.
    Pair second = connected_pair();
    if (second.near.fd() != number && second.far.fd() != number) GTEST_SKIP() << "the number was not reused";
    stale->shutdown_both();
    // Data is sent both ways from here on, since a shutdown that hit the reused number could have
    // cut either direction.
    ASSERT_TRUE(second.near.write_all("still open").ok());
    second.far.set_read_deadline(std::chrono::steady_clock::now() + 20s);
    std::string got(10, '\0');
    ASSERT_TRUE(second.far.read_exact(got).ok());
    EXPECT_EQ(got, "still open");
    ASSERT_TRUE(second.far.write_all("back").ok());
    got.assign(4, '\0');
    second.near.set_read_deadline(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(second.near.read_exact(got).ok());
    EXPECT_EQ(got, "back");
}

TEST(NonBlocking, AStreamsReadAndAListenersTakeNeverWaitAndAListenerIsWaitedOnForItsClient) {
    Pair p = connected_pair();
    ASSERT_TRUE(p.near.set_nonblocking().ok());
    std::array<char, 8> buffer{};
    EXPECT_FALSE(p.near.read_some(buffer).ok()); // a read that would wait fails at once

    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(listener->set_nonblocking().ok());
    // No client waiting is an ok result holding an empty optional, so a caller can tell it from a
    // listener that failed.
    auto nobody = listener->take_waiting();
    ASSERT_TRUE(nobody.ok());
    EXPECT_FALSE(nobody->has_value());
    auto client = platform::connect_tcp(*listener->local_address(), 5s);
    ASSERT_TRUE(client.ok());
    listener->wait_for_client();
    auto taken = listener->take_waiting();
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(taken->has_value());
    EXPECT_TRUE((*taken)->stream.valid());

    // wake() ends a wait with no client coming.
    auto waited = std::async(std::launch::async, [&] { listener->wait_for_client(); });
    // The wake may come before the other thread has begun to wait. It must not be lost then, or
    // get() below would hang.
    listener->wake();
    waited.get();
}

} // namespace
