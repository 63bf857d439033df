// Failures through the whole program: a core killed again and again leaves
// one health check behind it, and a part that dies, fails to start, never
// gets ready or announces a listener it lacks ends the connection in the
// failure path, said in the status.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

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
    // A retried core is started with its port handed over, which is served
    // for as long as it runs: the runs counted are retried ones.
    const Json first = status["pid"];
    ASSERT_EQ(::kill(first.get<int>(), SIGKILL), 0);
    ASSERT_TRUE(connected_on_a_new_core(first)) << status.dump();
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
    EXPECT_GE(core_runs(velcor).size(), 22u);
    const bool settled = eventually([&] { return threads_of(pid) <= one_run; }, 10s);
    std::printf("20 core deaths: %d threads with one retried run connected, %d after the 22nd run connected\n", one_run,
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

// How many `knob` (an environment variable) asks for, one when unset.
int asked(const char* knob) {
    const char* text = std::getenv(knob);
    return text && std::atoi(text) > 0 ? std::atoi(text) : 1;
}
// Kills in each case; CORBELLANE_KILL_ROUNDS asks for more.
int kill_rounds_asked() { return asked("CORBELLANE_KILL_ROUNDS"); }
// Clients sending through the desktop's proxy; CORBELLANE_BRIDGE_CLIENTS asks for more.
int bridge_clients_asked() { return asked("CORBELLANE_BRIDGE_CLIENTS"); }
// Whether the case `what` is run: every one, or those whose name holds
// CORBELLANE_KILL_CASE ("own timings", say, for a long run of that one).
bool case_asked(const std::string& what) {
    const char* only = std::getenv("CORBELLANE_KILL_CASE");
    return !only || !*only || what.find(only) != std::string::npos;
}

// The median and the largest of `seconds`, "median M s, max X s".
std::string spread(std::vector<double> seconds) {
    if (seconds.empty()) return "none";
    std::sort(seconds.begin(), seconds.end());
    char text[64];
    std::snprintf(text, sizeof text, "median %.3f s, max %.3f s", seconds[seconds.size() / 2], seconds.back());
    return text;
}

// The supervisor's log from its last "connected" on (the first `count`
// lines of it, and the last few), one a line, for a failure's message.
std::string log_since_connected(testing_support::HarnessRequests& ask, std::size_t count = 40) {
    const Json entries = ask.ok("core_logs");
    std::size_t from = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].value("message", "").starts_with("connected: ")) from = i;
    std::string out;
    for (std::size_t i = from; i < entries.size(); ++i) {
        if (i == from + count && i + 5 < entries.size()) {
            out += "\n  ...";
            i = entries.size() - 5;
        }
        out += "\n  " + entries[i].value("stream", "") + ": " + entries[i].value("message", "");
    }
    return out;
}

// What comes back for `bytes` sent at once, until the peer closes.
std::string answer_to(const platform::SocketAddress& at, const std::string& bytes) {
    auto s = platform::connect_tcp(at, 1s);
    if (!s || !s->set_read_timeout(2s) || !s->write_all(bytes)) return "";
    std::string got;
    char buffer[4096];
    for (auto n = s->read_some(buffer); n && *n > 0; n = s->read_some(buffer)) got.append(buffer, *n);
    return got;
}

// A core or an engine killed while clients send through every way in the
// program has shown (the desktop's proxy, the SOCKS address the page shows,
// the LAN share, the engine's port) sends nothing to a process that takes
// any port of them the moment it is free, from the kill through the hold,
// the retry 30 s later and its connect, to a minute after the kill; the
// retry carries again on the same ports with that process trying all along.
// The last case runs at the program's own timings.
TEST(HarnessFailures, AKilledCoreOrEngineSendsNothingToAProcessOnAPortShownThroughTheHold) {
    struct Case {
        const char* what;
        bool chain;
        bool kill_engine;
        double timings_scale;
    };
    const Case cases[] = {
        {"the core of a direct connection", false, false, 0.05},
        {"the core under the chain", true, false, 0.05},
        {"the engine in front of the core", true, true, 0.05},
        {"the core, at the program's own timings", false, false, 1.0},
    };
    for (const auto& c : cases) {
        if (!case_asked(c.what)) continue;
        SCOPED_TRACE(c.what);
        UserHome home;
        velcor_double::Session velcor(home.dir.path() / "velcor");
        chain_engine_double::Session engine(home.dir.path() / "engine");
        testing_support::LoopbackOrigin origin("from origin");
        ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().c_str(), 1);
        const std::uint16_t share_port = free_port();
        Json profile{{"corePath", velcor_double::place(home.dir.path() / "bin").string()},
                     {"socksAddress", "127.0.0.1:" + std::to_string(free_port())},
                     {"systemProxy", true},
                     {"killSwitch", true},
                     {"autoReconnect", false}, // held, and tried again every 30 s
                     {"lanShare", open_share(share_port)}};
        if (c.chain) profile["chain"] = chain_on();
        Harness harness(home.env(), {"--timings-scale", std::to_string(c.timings_scale)});
        testing_support::HarnessRequests ask(harness);
        ask.ok("start_core", {{"profile", profile}});
        const auto proxy = [&] { return desktop_proxy(home); };
        Carrying seen;
        ASSERT_TRUE(carrying(ask, home, c.chain, Json(), seen)) << seen.status.dump();
        const std::string shown = seen.status["socksAddress"].get<std::string>();
        const auto share = "127.0.0.1:" + std::to_string(share_port);
        // Every port shown now: a restarted engine may listen elsewhere.
        const auto watch_all = [&] {
            std::vector<std::uint16_t> ports = {port_of(shown), share_port, port_of(proxy())};
            if (c.chain) ports.push_back(port_of(seen.engine));
            std::vector<WayIn> ways(bridge_clients_asked(), WayIn{"desktop's proxy", WayIn::Speaks::http_proxy, proxy});
            ways.push_back({"SOCKS address", WayIn::Speaks::socks5, [shown] { return shown; }});
            ways.push_back({"LAN share", WayIn::Speaks::socks5, [share] { return share; }});
            auto w = std::make_unique<SquatWatch>(ports, std::move(ways));
            EXPECT_TRUE(eventually([&] { return w->requests("LAN share") > 0 && w->requests("SOCKS address") > 0; }));
            return w;
        };
        auto watch = watch_all();

        const int rounds = kill_rounds_asked();
        std::vector<double> left_after, carried_after;
        long requests = 0, carried = 0;
        for (int round = 1; round <= rounds; ++round) {
            SCOPED_TRACE("kill " + std::to_string(round));
            const Json killed = seen.status["pid"];
            // Looked up before the clock starts: the engine's record of its
            // runs holds every connection it carried, and grows each round.
            const int victim = c.kill_engine ? engine.runs().back() : killed.get<int>();
            const auto from = harness.line_count();
            const auto kill_at = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(victim, SIGKILL), 0);
            const auto left = harness.wait_for(
                [](const Json& l) {
                    return l.value("event", "") == "core-status" && l["payload"].value("state", "") != "connected";
                },
                from);
            left_after.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - kill_at).count());
            EXPECT_TRUE(left.has_value());
            // The SOCKS address answers as the hold does: a refused CONNECT,
            // and the blocked page for HTTP.
            const auto at = *platform::SocketAddress::parse(shown);
            EXPECT_TRUE(eventually([&] {
                return answer_to(at, std::string("\x05\x01\x00\x05\x01\x00\x03\x03www\x00\x50", 13)) ==
                           std::string("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12) &&
                       answer_to(at, "GET http://www/ HTTP/1.1\r\nHost: www\r\n\r\n").starts_with("HTTP/1.1 502 ");
            }));
            // Watched from the kill through the retry and its connect, and
            // on to a minute after the kill (in the case's timings): the next
            // core or engine takes each port as it binds it, so none is ever
            // free, and the retry carries again where the page said.
            ASSERT_TRUE(carrying(ask, home, c.chain, killed, seen)) << seen.status.dump() << log_since_connected(ask);
            EXPECT_EQ(seen.status["socksAddress"], shown);
            EXPECT_TRUE(eventually([&] {
                return testing_support::request_through(WayIn{"", WayIn::Speaks::socks5, {}}, at).find("from origin") !=
                       std::string::npos;
            }));
            carried_after.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - kill_at).count());
            std::this_thread::sleep_until(kill_at + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::duration<double>(60.0 * c.timings_scale)));
            watch->stop();
            for (const char* way : {"desktop's proxy", "SOCKS address", "LAN share"}) {
                requests += watch->requests(way);
                carried += watch->answers(way)["HTTP/1.1 200 OK"];
            }
            std::printf(
                "%s killed (%d of %d): the status left \"connected\" %.3f s after the kill, carried again "
                "%.3f s after it; %s\n",
                c.what, round, rounds, left_after.back(), carried_after.back(), watch->summary().c_str());
            EXPECT_EQ(watch->reached(), std::vector<std::string>{});
            EXPECT_EQ(watch->taken(), std::vector<std::uint16_t>{}) << "a port shown was free from the kill on";
            watch.reset();
            if (round < rounds) watch = watch_all();
        }
        std::printf(
            "%s: %d kills, %ld requests sent, %ld carried; the status left \"connected\" %s after the "
            "kill, carried again %s after it\n",
            c.what, rounds, requests, carried, spread(left_after).c_str(), spread(carried_after).c_str());
        ask.ok("stop_core");
        ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
    }
}

} // namespace
