// A kept port that stops answering leaves its socket listening, for the
// child it is handed to: clients that come meanwhile wait there for it.
#include "http_bridge/held_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/socket.hpp"

namespace {

using namespace std::chrono_literals;

TEST(HeldPort, StoppingLeavesTheSocketListeningForWhoeverHoldsItNext) {
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(listener.ok()) << listener.error();
    const auto address = *listener->local_address();
    platform::UniqueFd kept(::fcntl(listener->fd(), F_DUPFD_CLOEXEC, 0));
    {
        auto held = http_bridge::HeldPort::answer(platform::another_descriptor(kept).value());
        ASSERT_TRUE(held.ok()) << held.error();
        // It answers as the hold does while it runs.
        auto client = platform::connect_tcp(address, 1s);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client->write_all(std::string("\x05\x01\x00", 3)));
        std::string reply(2, '\0');
        EXPECT_TRUE(client->read_exact(reply));
        EXPECT_EQ(reply, std::string("\x05\x00", 2));
    }
    auto waiting = platform::connect_tcp(address, 1s);
    ASSERT_TRUE(waiting.ok()) << waiting.error();
    auto next = platform::TcpListener::adopt(std::move(kept));
    auto taken = next.accept();
    EXPECT_TRUE(taken.ok()) << (taken.ok() ? "" : taken.error());
}

} // namespace
