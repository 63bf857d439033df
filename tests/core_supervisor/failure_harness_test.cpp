// Failures through the whole program: a core killed again and again leaves
// one health check behind it, and a part that dies, fails to start, never
// gets ready or announces a listener it lacks ends the connection in the
// failure path, said in the status.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "core_supervisor/harness_rig.hpp"
#include "support/harness.hpp"

namespace {

using namespace harness_rig;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Harness;

// Before, each retry started one more health check, which never ended.
TEST(HarnessFailures, TwentyCoreDeathsLeaveOneHealthCheck) {
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    const auto core = velcor_double::place(home.dir.path() / "bin");
    Harness harness(home.env());
    testing_support::HarnessRequests ask(harness);
    ask.ok("start_core", {{"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}}}});
    Json status;
    const auto connected_on_a_new_core = [&](const Json& previous) {
        return eventually(
            [&] {
                status = ask.ok("core_status");
                return status.value("state", "") == "connected" && status["pid"] != previous;
            },
            60s);
    };
    ASSERT_TRUE(connected_on_a_new_core(Json()));
    // The threads of one connected run, once its start has wound down.
    const int pid = harness.pid();
    int one_run = threads_of(pid);
    (void)eventually([&] { return threads_of(pid) < one_run; }, 1s);
    one_run = std::min(one_run, threads_of(pid));

    for (int death = 1; death <= 20; ++death) {
        const Json killed = status["pid"];
        ASSERT_EQ(::kill(killed.get<int>(), SIGKILL), 0);
        ASSERT_TRUE(connected_on_a_new_core(killed)) << "after death " << death << ": " << status.dump();
    }
    EXPECT_GE(core_runs(velcor).size(), 21u);
    const bool settled = eventually([&] { return threads_of(pid) <= one_run; }, 10s);
    std::printf("20 core deaths: %d threads with one run connected, %d after the 21st run connected\n", one_run,
                threads_of(pid));
    EXPECT_TRUE(settled) << threads_of(pid) << " threads, " << one_run << " with the first run";
    ask.ok("stop_core");
}

// The status's message and last error, as the page shows them.
std::string text_of(const Json& status) {
    std::string text;
    for (const char* field : {"statusMessage", "lastError"})
        if (status.contains(field) && status[field].is_string()) text += status[field].get<std::string>() + "\n";
    return text;
}

TEST(HarnessFailures, APartThatFailsEndsTheConnectionSayingWhat) {
    const std::string listening = "listen\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\nhang\n";
    struct Case {
        const char* what;
        std::string core_script;                                             // "" = built in
        Json engine_script;                                                  // with the chain on when not null
        Json profile;                                                        // added to the profile
        std::function<void(const Json&, chain_engine_double::Session&)> act; // once connected, when given
        std::string said;                                                    // in the status message or last error
        bool held;                                                           // the kill switch holds
    };
    const Case cases[] = {
        {"a killed chain engine",
         listening,
         Json::object(),
         {{"killSwitch", true}, {"autoReconnect", false}},
         [](const Json&, chain_engine_double::Session& engine) { ::kill(engine.runs().back(), SIGKILL); },
         "The chain engine exited with signal: 9 (SIGKILL)",
         true},
        {"a wanted chain that does not start",
         listening,
         {{"no-controller", true}},
         {{"autoReconnect", false}},
         nullptr,
         "The tunnel is up but the chain did not start: the chain did not become ready",
         false},
        {"a core that never gets ready",
         "[connect]\nhang\n",
         nullptr,
         {{"scanMode", "turbo"}, {"startupSecs", 5}, {"autoReconnect", false}},
         nullptr,
         "Velcor did not connect in 70s",
         false},
        {"a core announcing a port it lacks",
         "[connect]\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on 127.0.0.1:9\nhang\n",
         nullptr,
         {{"autoReconnect", false}},
         nullptr,
         "The Velcor core said it listens on 127.0.0.1:9, but ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserHome home;
        velcor_double::Session velcor(home.dir.path() / "velcor", c.core_script);
        chain_engine_double::Session engine(home.dir.path() / "engine",
                                            c.engine_script.is_null() ? Json::object() : c.engine_script);
        Json profile{{"corePath", velcor_double::place(home.dir.path() / "bin").string()},
                     {"socksAddress", "127.0.0.1:0"},
                     {"systemProxy", true}};
        if (!c.engine_script.is_null()) profile["chain"] = chain_on();
        profile.update(c.profile);
        Harness harness(home.env());
        testing_support::HarnessRequests ask(harness);
        const auto asked = std::chrono::steady_clock::now();
        harness.send(1'000'000, "start_core", {{"profile", profile}});
        if (c.act) {
            ASSERT_TRUE(harness.wait_for([](const Json& l) { return status_event(l, "connected"); }));
            c.act(ask.ok("core_status"), engine);
        }
        Json status;
        const bool failed = eventually(
            [&] {
                status = ask.ok("core_status");
                return status.value("state", "") == "error";
            },
            60s);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        std::printf("%s: in the failure path %.2f s after the start (timings at 0.05): %s", c.what, took,
                    text_of(status).c_str());
        EXPECT_TRUE(failed) << status.dump();
        EXPECT_NE(text_of(status).find(c.said), std::string::npos) << status.dump();
        EXPECT_EQ(status.value("blocking", false), c.held) << status.dump();
        // Never "connected" on the way there, but for the engine killed after it.
        EXPECT_EQ(harness.seen([](const Json& l) { return status_event(l, "connected"); }), c.act != nullptr);
        if (!c.held) {
            EXPECT_EQ(home.values(), users_values()) << home.values()["ProxyServer"].text;
        }
        ask.ok("stop_core");
        EXPECT_EQ(home.values(), users_values()) << home.values()["ProxyServer"].text;
    }
}

} // namespace
