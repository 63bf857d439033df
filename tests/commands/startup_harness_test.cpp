// How the program starts and how its start and stop meet, through the
// headless harness with the Velcor double: a launcher that leaves SIGCHLD
// ignored and signals blocked, and a Disconnect sent right after Connect.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <random>
#include <thread>

#include "doubles/velcor-double/velcor_double.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"

namespace {

using testing_support::eventually;
using testing_support::Harness;
using testing_support::HarnessRequests;
using testing_support::TempDir;
using Json = nlohmann::ordered_json;

bool process_gone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class StartAndStop : public ::testing::Test {
protected:
    StartAndStop() : session(dir.path() / "double") {}
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()}};
    }
    Json start_args() const {
        return {{"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}, {"autoReconnect", false}}}};
    }
    // Every core run the double recorded has ended and been reaped.
    bool no_core_left() {
        for (auto& r : session.records())
            if (r["mode"] == "connect" && !process_gone(r["pid"].get<std::int64_t>())) return false;
        return true;
    }

    TempDir dir;
    velcor_double::Session session;
    std::filesystem::path core = velcor_double::place(dir.path() / "bin");
};

// What a launcher set for itself is put back at start: with SIGCHLD ignored
// no wait for a child answers (the version check timed out), and a blocked
// SIGTERM would never reach the exit.
TEST_F(StartAndStop, ALauncherThatIgnoresSigchldAndBlocksSignalsChangesNothing) {
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    sigset_t all, mask;
    sigfillset(&all);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &all, &mask), 0);
    std::optional<Harness> h;
    // Nominal timings: a loaded machine must not turn the version run into a
    // timeout of its own. The harness inherits both across fork and exec.
    h.emplace(env(), std::vector<std::string>{"--timings-scale", "1"});
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGCHLD, &before, nullptr);

    HarnessRequests ask(*h);
    const Json started = ask.ok("start_core", start_args());
    // The status after the start: how far the start got by then depends on
    // the machine's load, but it is under way, not refused.
    const std::string state = started.value("state", "");
    EXPECT_TRUE(state == "starting" || state == "connecting" || state == "connected") << started.dump();
    EXPECT_TRUE(
        eventually([&] { return ask.ok("core_status").value("state", "") == "connected"; }, std::chrono::seconds(60)));
    EXPECT_EQ(ask.ok("stop_core").value("state", ""), "idle");

    // SIGTERM reaches it and ends it as Quit would.
    ASSERT_EQ(::kill(h->pid(), SIGTERM), 0);
    const auto status = h->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(eventually([&] { return no_core_left(); }));
}

// A stop sent 0 to 20 ms after a start always wins: once it has answered,
// nothing of the start is left running or comes up later.
TEST_F(StartAndStop, AStopRightAfterAStartLeavesNothingEveryTime) {
    Harness h(env());
    std::mt19937 pick(31);
    std::uniform_int_distribution<int> gap_ms(0, 20);
    int id = 0;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        const int start = ++id, stop = ++id;
        h.send(start, "start_core", start_args());
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(pick))); // the stimulus: the user's gap
        h.send(stop, "stop_core", Json::object());
        auto started = h.answer(start);
        auto stopped = h.answer(stop);
        ASSERT_TRUE(started && stopped) << "round " << round;
        ASSERT_TRUE(stopped->contains("ok")) << stopped->dump();
        EXPECT_EQ((*stopped)["ok"].value("state", ""), "idle") << "round " << round;
        h.send(++id, "core_status", Json::object());
        auto now = h.answer(id);
        ASSERT_TRUE(now && now->contains("ok"));
        ASSERT_EQ((*now)["ok"].value("state", ""), "idle")
            << "round " << round << ": the start came up after the stop answered: " << started->dump();
        ASSERT_TRUE(no_core_left()) << "round " << round;
    }
}

} // namespace
