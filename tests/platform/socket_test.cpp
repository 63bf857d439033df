// The socket interface's address texts and the free ports it hands out.
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

} // namespace
