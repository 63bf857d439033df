// A stop through the whole program, with the system proxy, the LAN share and
// the chain on: sent at any moment of a start (or just after the core said
// it listens, or after "connected", with the engine slow to answer), it
// leaves the user's own proxy values, no listener of the program and no
// process it started. And a stop does not wait on what an engine left
// holding its output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core_supervisor/harness_rig.hpp"
#include "support/harness.hpp"

namespace {

using namespace harness_rig;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Harness;

// Rounds of each kind of stop; CORBELLANE_STOP_ROUNDS asks for more.
int rounds_asked(int otherwise) {
    const char* text = std::getenv("CORBELLANE_STOP_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : otherwise;
}

// Whether the process `pid` is alive and still one this test started: one
// whose environment holds `entry` (NAME=value). A number is given again once
// its process is gone, and with 32768 of them on a busy machine a core's may
// name another program's process by the end of a case.
bool still_ours(int pid, const std::string& entry) {
    if (!chain_engine_double::process_alive(pid)) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string env = std::string(1, '\0') + std::string((std::istreambuf_iterator<char>(in)), {});
    return env.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos;
}

enum class StopAfter { start, core_listening, connected };

const char* name_of(StopAfter when) {
    constexpr const char* kNames[] = {"the start", "the core's listening line", "connected"};
    return kNames[static_cast<int>(when)];
}

// One harness, stopped `rounds` times, `after` the moment named plus a
// delay spread evenly over 0-300 ms.
void stop_race(StopAfter after, int rounds, const Json& engine_script) {
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    chain_engine_double::Session engine(home.dir.path() / "engine", engine_script);
    const auto core = velcor_double::place(home.dir.path() / "bin");
    const Json start{{"profile",
                      {{"corePath", core.string()},
                       {"socksAddress", "127.0.0.1:0"},
                       {"systemProxy", true},
                       {"lanShare", open_share(free_port())},
                       {"chain", chain_on()}}}};
    Harness harness(home.env());
    testing_support::HarnessRequests ask(harness);
    const int pid = harness.pid();
    int id = 1'000'000; // apart from the numbers `ask` gives
    int faulty = 0;
    for (int n = 0; n < rounds; ++n) {
        const auto delay = std::chrono::milliseconds(rounds > 1 ? 300 * n / (rounds - 1) : 0);
        SCOPED_TRACE(std::string("stop ") + std::to_string(delay.count()) + " ms after " + name_of(after) + ", round " +
                     std::to_string(n + 1));
        const auto from = harness.line_count();
        const int start_id = ++id;
        harness.send(start_id, "start_core", start);
        const auto moment = [after](const Json& l) {
            return after == StopAfter::core_listening ? logs_line_with(l, "socks5 listening on ")
                                                      : status_event(l, "connected");
        };
        if (after != StopAfter::start) {
            ASSERT_TRUE(harness.wait_for(moment, from)) << "never came to " << name_of(after);
        }
        std::this_thread::sleep_for(delay);
        const int stop_id = ++id;
        harness.send(stop_id, "stop_core", Json::object());
        const auto stopped = harness.answer(stop_id);
        ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer to the stop");
        const auto engines_at_the_stop = engine.runs().size();
        ASSERT_TRUE(harness.answer(start_id));

        // Whatever of the start was still landing has landed once every
        // process it started is gone and its threads have ended.
        const bool no_children = eventually([&] { return children_of(pid).empty(); }, 10s);
        auto values = home.values();
        const auto listeners = listeners_of(pid);
        const auto status = ask.ok("core_status");
        const auto share = ask.ok("lan_share_status");
        const auto chain = ask.ok("chain_status");
        EXPECT_TRUE(no_children);
        EXPECT_EQ(values, users_values()) << values["ProxyServer"].text;
        EXPECT_TRUE(listeners.empty()) << "listening on " << testing::PrintToString(listeners) << "; the share's is "
                                       << start["profile"]["lanShare"]["port"]
                                       << "; the log: " << ask.ok("core_logs").dump();
        EXPECT_EQ(status.value("state", ""), "idle") << status.dump();
        EXPECT_FALSE(share.value("running", true)) << share.dump();
        EXPECT_FALSE(chain.value("running", true)) << chain.dump();
        // An engine started once the stop had answered, seen by the next round.
        const auto late_engines = engine.runs().size() - engines_at_the_stop;
        EXPECT_EQ(late_engines, 0u) << "engines started after the stop answered";
        const bool clean = no_children && late_engines == 0 && values == users_values() && listeners.empty() &&
                           status.value("state", "") == "idle" && !share.value("running", true) &&
                           !chain.value("running", true);
        faulty += clean ? 0 : 1;
    }
    const auto velcor_entry = "VELCOR_DOUBLE_RECORD=" + (home.dir.path() / "velcor" / "velcor-double.record").string();
    const auto engine_entry =
        "CHAIN_ENGINE_DOUBLE_RECORD=" + (home.dir.path() / "engine" / "chain-engine-double.record").string();
    for (int core_pid : core_runs(velcor)) EXPECT_FALSE(still_ours(core_pid, velcor_entry)) << core_pid;
    for (int engine_pid : engine.runs()) EXPECT_FALSE(still_ours(engine_pid, engine_entry)) << engine_pid;
    std::printf("stop after %s: %d of %d rounds left something behind (%zu cores, %zu engines started)\n",
                name_of(after), faulty, rounds, core_runs(velcor).size(), engine.runs().size());
}

TEST(HarnessStopRace, AStopAtAnyMomentOfAStartLeavesNothingOfIt) {
    const Json slow_engine{{"answer-after-ms", 150}};
    struct Case {
        StopAfter after;
        int rounds;
        Json engine_script;
    };
    const Case cases[] = {
        {StopAfter::start, rounds_asked(40), Json::object()},
        {StopAfter::core_listening, rounds_asked(20), slow_engine},
        {StopAfter::connected, rounds_asked(10), slow_engine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.after));
        stop_race(c.after, c.rounds, c.engine_script);
    }
}

// Before, the engine's output reader was joined while a process the engine
// left still held the pipe, and the stop went unanswered for as long as it lived.
TEST(HarnessStopRace, AProcessTheEngineLeftOnItsOutputDoesNotHoldUpTheStop) {
    UserHome home;
    velcor_double::Session velcor(home.dir.path() / "velcor");
    chain_engine_double::Session engine(home.dir.path() / "engine", {{"leave-child", true}});
    const auto core = velcor_double::place(home.dir.path() / "bin");
    std::vector<int> left;
    {
        Harness harness(home.env());
        testing_support::HarnessRequests ask(harness);
        ask.ok("start_core", {{"profile",
                               {{"corePath", core.string()},
                                {"socksAddress", "127.0.0.1:0"},
                                {"systemProxy", true},
                                {"chain", chain_on()}}}});
        ASSERT_TRUE(eventually([&] { return ask.ok("core_status").value("state", "") == "connected"; }, 60s));
        for (const auto& r : engine.records())
            if (r.contains("left")) left.push_back(r["left"].get<int>());
        ASSERT_EQ(left.size(), 1u);

        const auto asked = std::chrono::steady_clock::now();
        harness.send(1'000'000, "stop_core", Json::object());
        const auto stopped = harness.answer(1'000'000);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        std::printf("stop_core with the engine's leftover holding its output: answered in %.3f s\n", took);
        EXPECT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer to the stop");
        EXPECT_EQ(ask.ok("core_status").value("state", ""), "idle");
        EXPECT_EQ(home.values(), users_values());
        EXPECT_TRUE(chain_engine_double::process_alive(left[0])) << "the leftover should outlive the stop";
    }
    for (int pid : left) ::kill(pid, SIGKILL);
}

} // namespace
