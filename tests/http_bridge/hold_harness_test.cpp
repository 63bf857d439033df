// The kill switch's hold through the whole program: once the core has died,
// the bridge and the LAN share send nothing on, their clients get the
// blocked page or are turned away, and no other program can take the core's
// port; once a core listens there again, both carry traffic again.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "doubles/velcor-double/velcor_double.hpp"
#include "http_bridge/harness_home.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"

namespace {

using platform::SocketAddress;
using testing_support::eventually;
using testing_support::Harness;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::uint16_t free_port() {
    auto probe = platform::TcpListener::bind(SocketAddress::loopback(0));
    return probe.ok() ? probe->local_address()->port : 0;
}

TEST(HarnessHold, AProgramOnTheDeadCoresPortIsSentNothing) {
    doubles::HarnessHome home;
    const auto& dir = home.dir;
    velcor_double::Session session(dir.path() / "double");
    doubles::HttpOrigin origin("from origin");
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().to_string().c_str(), 1);
    const std::uint16_t core_port = free_port();
    const std::uint16_t share_port = free_port();
    const auto die = dir.path() / "die";
    const auto come_back = dir.path() / "come-back";
    const std::string listening = "listen\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\n";
    // The first core dies when told; those the hold retries with listen
    // only once the test lets them.
    session.set_script("[connect #1]\n" + listening + "wait-file " + die.string() + "\nexit 1\n[connect]\nwait-file " +
                       come_back.string() + "\n" + listening + "hang\n");
    const Json start_args{
        {"profile",
         {{"corePath", velcor_double::place(dir.path() / "bin").string()},
          {"socksAddress", "127.0.0.1:" + std::to_string(core_port)},
          {"systemProxy", true},
          {"killSwitch", true},
          {"autoReconnect", false},
          {"lanShare", {{"enabled", true}, {"port", share_port}, {"username", ""}, {"password", ""}}}}}};
    Harness harness(home.env());
    testing_support::HarnessRequests ask(harness);
    auto bridge = [&] { return home.bridge(); };
    const SocketAddress share = SocketAddress::loopback(share_port);
    const std::string after_squat =
        "GET http://www.example.org/after-squat HTTP/1.1\r\nHost: www.example.org\r\n"
        "Cookie: secret=1\r\n\r\n";

    ask.ok("start_core", start_args);
    ASSERT_TRUE(eventually([&] { return bridge().has_value(); }, 60s));
    ASSERT_TRUE(eventually([&] { return ask.ok("lan_share_status").value("running", false); }, 60s));
    EXPECT_EQ(doubles::exchange(*bridge(), after_squat), origin.reply());
    EXPECT_EQ(doubles::exchange(share, after_squat), origin.reply());

    // Another program tries to take the core's port from before the core
    // dies until the next one listens there: the program keeps the port all
    // along and hands it to the next core as it binds it.
    testing_support::SquatWatch squatting({core_port}, {});
    std::ofstream(die).close();
    ASSERT_TRUE(harness.wait_for(
        [](const Json& l) { return l.value("event", "") == "core-status" && l["payload"].value("blocking", false); }));
    const std::string blocked_head = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\n";
    for (const std::string& request : {after_squat, std::string("CONNECT www.example.org:443 HTTP/1.1\r\n\r\n")}) {
        SCOPED_TRACE(request);
        const std::string answer = doubles::exchange(*bridge(), request);
        EXPECT_EQ(answer.substr(0, blocked_head.size()), blocked_head);
        EXPECT_NE(answer.find(std::string(http_bridge::blocked_page_html())), std::string::npos);
    }
    // The share turns its clients away, HTTP and SOCKS5 alike.
    EXPECT_EQ(doubles::exchange(share, after_squat), "");
    EXPECT_EQ(doubles::exchange(share, doubles::bytes({5, 1, 0})), "");

    // A core listens there again: the hold ends.
    std::ofstream(come_back).close();
    EXPECT_TRUE(eventually([&] { return doubles::exchange(*bridge(), after_squat) == origin.reply(); }, 60s));
    EXPECT_TRUE(eventually([&] { return doubles::exchange(share, after_squat) == origin.reply(); }, 60s));
    squatting.stop();
    EXPECT_EQ(squatting.taken(), std::vector<std::uint16_t>{}) << squatting.summary();
    ask.ok("stop_core");
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

} // namespace
