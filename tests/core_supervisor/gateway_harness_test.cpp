// A gateway change while the chain carries: the health check finds the
// tunnel too slow and the core is started again, with clients sending
// through every way in the whole time and a process taking any port the
// program has shown the moment it is free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core_supervisor/harness_rig.hpp"
#include "support/harness.hpp"
#include "support/loopback_origin.hpp"

namespace {

using namespace harness_rig;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Harness;
using testing_support::SquatWatch;
using testing_support::WayIn;

// Gateway changes in the run: three, or as many as CORBELLANE_GATEWAY_ROUNDS asks.
int gateway_rounds_asked() {
    const char* text = std::getenv("CORBELLANE_GATEWAY_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 3;
}

TEST(HarnessGateway, AGatewayChangeWithTheChainSendsNothingToAProcessOnAPortShown) {
    const int rounds = gateway_rounds_asked();
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    chain_engine_double::Session engine(home.dir.path() / "engine");
    testing_support::LoopbackOrigin origin("from origin");
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
    const std::uint16_t share_port = free_port();
    const std::uint16_t core_port = free_port();
    Json profile{{"corePath", velcor_double::place(home.dir.path() / "bin").string()},
                 {"socksAddress", "127.0.0.1:" + std::to_string(core_port)},
                 {"systemProxy", true},
                 {"killSwitch", true},
                 {"lanShare", open_share(share_port)},
                 {"chain", chain_on()}};
    Harness harness(home.env(), {"--timings-scale", "0.05"});
    testing_support::HarnessRequests ask(harness);
    ask.ok("start_core", {{"profile", profile}});
    const auto proxy = [&] { return desktop_proxy(home); };
    Carrying seen;
    ASSERT_TRUE(carrying(ask, home, true, Json(), seen)) << seen.status.dump();
    const std::string shown = seen.status["socksAddress"].get<std::string>();
    const std::string engine_address = seen.engine;
    const auto share = "127.0.0.1:" + std::to_string(share_port);
    std::vector<WayIn> ways{{"desktop's proxy", WayIn::Speaks::http_proxy, proxy},
                            {"SOCKS address", WayIn::Speaks::socks5, [shown] { return shown; }},
                            {"LAN share", WayIn::Speaks::socks5, [share] { return share; }}};
    SquatWatch watch({core_port, port_of(shown), port_of(engine_address), share_port, port_of(proxy())},
                     std::move(ways));
    ASSERT_TRUE(eventually([&] { return watch.requests("LAN share") > 0 && watch.requests("SOCKS address") > 0; }));

    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("gateway change " + std::to_string(round));
        const Json before = seen.status["pid"];
        const auto from = harness.line_count();
        origin.failing_round_trips = true;
        ASSERT_TRUE(harness.wait_for(
            [](const Json& l) {
                // A status without a message has it null.
                return l.value("event", "") == "core-status" &&
                       l["payload"].value("statusMessage", Json()) == "Finding a faster gateway";
            },
            from));
        origin.failing_round_trips = false;
        ASSERT_TRUE(carrying(ask, home, true, before, seen)) << seen.status.dump();
        EXPECT_EQ(seen.status["socksAddress"], shown);
        // New ports the engine shows from now on are watched too.
        watch.watch(port_of(seen.engine));
    }
    watch.stop();
    std::printf("%d gateway changes with the chain: %s\n", rounds, watch.summary().c_str());
    EXPECT_EQ(watch.reached(), std::vector<std::string>{});
    EXPECT_EQ(watch.taken(), std::vector<std::uint16_t>{}) << "a port shown was free during a gateway change";
    ask.ok("stop_core");
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

} // namespace
