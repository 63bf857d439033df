// A new connection after one that gave up while the kill switch held its
// traffic: the share and the desktop's proxy that connection left held
// follow the new profile, not the old one.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core_supervisor/harness_rig.hpp"
#include "support/harness.hpp"

namespace {

using namespace harness_rig;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Harness;

std::uint16_t port_of(const Json& share) {
    const std::string address = share.value("address", "");
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

TEST(HarnessNewConnection, TakesItsOwnProfilesShareAndProxy) {
    struct Case {
        const char* what;
        // The new profile's share and system proxy, from the old share's port
        // and a port of its own.
        std::function<Json(std::uint16_t old_port, std::uint16_t new_port)> share;
        bool system_proxy;
        // What the share then is: running, on the new port, open to anyone.
        bool running;
        bool moved;
        bool open;
    };
    const Case cases[] = {
        {"a sign-in added",
         [](std::uint16_t old_port, std::uint16_t) {
             return Json{{"enabled", true}, {"port", old_port}, {"username", "ana"}, {"password", "tea-4-two"}};
         },
         true, true, false, false},
        {"the port moved", [](std::uint16_t, std::uint16_t new_port) { return open_share(new_port); }, true, true, true,
         true},
        {"the share turned off",
         [](std::uint16_t old_port, std::uint16_t) {
             Json off = open_share(old_port);
             off["enabled"] = false;
             return off;
         },
         true, false, false, false},
        {"the system proxy off", [](std::uint16_t old_port, std::uint16_t) { return open_share(old_port); }, false,
         true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserHome home;
        const auto fail_now = home.dir.path() / "fail-now";
        const auto exit_now = home.dir.path() / "exit-now";
        // The first run carries, then fails on ECH: a give-up that, with the
        // kill switch on, leaves the proxy and the share holding traffic. It
        // exits once its error line is read (an exit handled first is an
        // ordinary failure, which the kill switch holds and retries).
        velcor_double::Session velcor(home.dir.path() / "velcor",
                                      "[connect #1]\nlisten\n"
                                      "out 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\n"
                                      "wait-file " +
                                          fail_now.string() +
                                          "\nerr 2026-01-01T00:00:00Z ERROR velcor: handshake failed - "
                                          "ECH_CONFIG_INVALID\nwait-file " +
                                          exit_now.string() + "\nexit 1\n");
        const std::uint16_t old_port = free_port();
        const std::uint16_t new_port = free_port();
        Json profile{{"corePath", velcor_double::place(home.dir.path() / "bin").string()},
                     {"socksAddress", "127.0.0.1:0"},
                     {"systemProxy", true},
                     {"killSwitch", true},
                     {"autoReconnect", false},
                     {"lanShare", open_share(old_port)}};
        Harness harness(home.env());
        testing_support::HarnessRequests ask(harness);
        ask.ok("start_core", {{"profile", profile}});
        Json status;
        const auto reaches = [&](const char* state, bool blocking) {
            return eventually(
                [&] {
                    status = ask.ok("core_status");
                    return status.value("state", "") == state && status.value("blocking", !blocking) == blocking;
                },
                60s);
        };
        ASSERT_TRUE(reaches("connected", false)) << status.dump();
        std::ofstream(fail_now).close();
        ASSERT_TRUE(eventually([&] { return ask.ok("core_status")["lastError"] == "ECH_CONFIG_INVALID"; }));
        std::ofstream(exit_now).close();
        ASSERT_TRUE(reaches("error", true)) << status.dump();
        const Json held = ask.ok("lan_share_status");
        ASSERT_TRUE(held.value("running", false)) << held.dump();
        ASSERT_NE(home.values(), users_values());

        profile["lanShare"] = c.share(old_port, new_port);
        profile["systemProxy"] = c.system_proxy;
        ask.ok("start_core", {{"profile", profile}});
        ASSERT_TRUE(reaches("connected", false)) << status.dump();
        const Json share = ask.ok("lan_share_status");
        const auto listeners = listeners_of(harness.pid());
        EXPECT_EQ(share.value("running", false), c.running) << share.dump();
        if (c.running) {
            EXPECT_EQ(port_of(share), c.moved ? new_port : old_port) << share.dump();
            EXPECT_EQ(share.value("open", !c.open), c.open) << share.dump();
        }
        if (c.moved || !c.running) {
            EXPECT_FALSE(listeners.count(old_port)) << "the old share's port " << old_port << " is still open";
        }
        if (c.system_proxy) {
            EXPECT_NE(home.values(), users_values());
        } else {
            EXPECT_EQ(home.values(), users_values()) << home.values()["ProxyServer"].text;
        }
        ask.ok("stop_core");
        EXPECT_EQ(home.values(), users_values()) << home.values()["ProxyServer"].text;
    }
}

// Putting the system proxy back while traffic is held: the status no longer
// says that traffic is held or that only a disconnect puts the proxy back.
TEST(HarnessNewConnection, PuttingTheProxyBackDuringAHoldSaysWhatHoldsNow) {
    struct Case {
        const char* what;
        const char* first_run; // the core's first run once it has carried
        bool retrying;
    };
    const Case cases[] = {
        {"a hold that tries again", "hang\n", true},
        {"a held give-up",
         "err 2026-01-01T00:00:00Z ERROR velcor: handshake failed - ECH_CONFIG_INVALID\nwait-file EXIT_NOW\n"
         "exit 1\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserHome home;
        const auto exit_now = home.dir.path() / "exit-now";
        std::string first_run = c.first_run;
        if (const auto at = first_run.find("EXIT_NOW"); at != std::string::npos)
            first_run.replace(at, 8, exit_now.string());
        velcor_double::Session velcor(home.dir.path() / "velcor",
                                      std::string("[connect #1]\nlisten\n"
                                                  "out 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on "
                                                  "${socks}\nwait-file ") +
                                          (home.dir.path() / "fail-now").string() + "\n" + first_run +
                                          "[connect]\nhang\n");
        const Json profile{{"corePath", velcor_double::place(home.dir.path() / "bin").string()},
                           {"socksAddress", "127.0.0.1:0"},
                           {"systemProxy", true},
                           {"killSwitch", true},
                           {"autoReconnect", false}};
        // The program's own 30 s before the hold tries again: the status
        // read below is the hold's, not the next attempt's.
        Harness harness(home.env(), {"--timings-scale", "1"});
        testing_support::HarnessRequests ask(harness);
        ask.ok("start_core", {{"profile", profile}});
        Json status;
        const auto reaches = [&](const char* state) {
            return eventually(
                [&] {
                    status = ask.ok("core_status");
                    return status.value("state", "") == state;
                },
                60s);
        };
        ASSERT_TRUE(reaches("connected")) << status.dump();
        if (c.retrying) {
            ASSERT_EQ(::kill(status["pid"].get<int>(), SIGKILL), 0);
        } else {
            // It exits once its error line is read, so the exit is an ECH failure.
            std::ofstream(home.dir.path() / "fail-now").close();
            ASSERT_TRUE(eventually([&] { return ask.ok("core_status")["lastError"] == "ECH_CONFIG_INVALID"; }));
            std::ofstream(exit_now).close();
        }
        ASSERT_TRUE(reaches("error")) << status.dump();
        ASSERT_TRUE(status.value("blocking", false)) << status.dump();
        const std::string reason =
            c.retrying ? "The Velcor core exited with signal: 9 (SIGKILL)" : "ECH_CONFIG_INVALID";

        EXPECT_EQ(ask.ok("set_system_proxy", {{"enabled", false}}), false);
        status = ask.ok("core_status");
        EXPECT_EQ(home.values(), users_values()) << home.values()["ProxyServer"].text;
        EXPECT_EQ(status.value("state", ""), "error") << status.dump();
        EXPECT_FALSE(status.value("blocking", true)) << status.dump();
        const std::string put_back =
            "Your system proxy has been put back, so applications connect as your own settings say, outside the "
            "tunnel";
        if (c.retrying) {
            EXPECT_EQ(status["statusMessage"], "Traffic is no longer held \u00b7 the tunnel is tried again within 30s");
            EXPECT_EQ(status["lastError"],
                      reason + ". " + put_back +
                          "; the tunnel is tried again in the background, or disconnect to stop trying.");
        } else {
            EXPECT_TRUE(status["statusMessage"].is_null()) << status.dump();
            EXPECT_EQ(status["lastError"],
                      reason + ". Change the ECH/resolver settings or reconnect to retry. " + put_back + ".");
        }
        ask.ok("stop_core");
    }
}

// A core that says it listens where nothing answers as SOCKS5 is ended and
// tried again. The address is the program's from that core's bind on (the
// hold answers there meanwhile), so another process trying it all along
// never has it, and the retry carries on it.
TEST(HarnessNewConnection, ACoreWhoseListenerDoesNotAnswerLeavesItsPortToTheRetry) {
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    const auto bound = home.dir.path() / "bound";
    const auto go = home.dir.path() / "go";
    velcor.set_script("[connect #1]\nlisten-mute\ntouch " + bound.string() + "\nwait-file " + go.string() +
                      "\nout socks5 listening on ${bind}\nhang\n");
    const std::string address = "127.0.0.1:" + std::to_string(free_port());
    Harness harness(home.env());
    testing_support::HarnessRequests ask(harness);
    ask.ok("start_core",
           {{"profile",
             {{"corePath", velcor_double::place(home.dir.path() / "bin").string()}, {"socksAddress", address}}}});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bound); }));
    std::atomic<bool> stop{false};
    std::atomic<int> took{0};
    std::thread squatter([&] {
        while (!stop)
            if (platform::TcpListener::bind(*platform::SocketAddress::parse(address))) ++took;
    });
    std::ofstream(go).close();
    Json status;
    EXPECT_TRUE(eventually(
        [&] {
            status = ask.ok("core_status");
            return status.value("state", "") == "connected";
        },
        std::chrono::seconds(60)))
        << status.dump();
    stop = true;
    squatter.join();
    EXPECT_EQ(took.load(), 0) << "another process had the SOCKS address";
    EXPECT_EQ(status["socksAddress"], address);
    EXPECT_EQ(core_runs(velcor).size(), 2u);
    ask.ok("stop_core");
}

} // namespace
