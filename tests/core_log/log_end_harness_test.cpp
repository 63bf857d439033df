// The end of core.log at each way out of the headless program: the end of
// its input (as Quit's exit sequence), and the signals that end a session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "core_supervisor/harness_rig.hpp"
#include "support/harness.hpp"

namespace {

using namespace harness_rig;
using testing_support::Harness;

// Connected with the system proxy set, the program ends: before, core.log
// never said whether the proxy was put back (the emitter ended without a
// last pass); now the stop and the restore are its last lines.
TEST(LogEnd, EveryWayOutWritesWhetherTheProxyWentBack) {
    struct Case {
        const char* what;
        int signal; // 0: the end of the input
    };
    for (const Case c : {Case{"the end of the input", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(c.what);
        UserHome home;
        velcor_double::Session velcor(home.dir.path() / "velcor");
        const auto core = velcor_double::place(home.dir.path() / "bin");
        Harness harness(home.env());
        harness.send(
            1, "start_core",
            {{"profile", {{"corePath", core.string()}, {"socksAddress", "127.0.0.1:0"}, {"systemProxy", true}}}});
        ASSERT_TRUE(harness.wait_for([](const Json& l) { return logs_line_with(l, "system proxy set to "); }));
        if (c.signal) ASSERT_EQ(::kill(harness.pid(), c.signal), 0);
        else harness.close_input();
        const auto status = harness.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(home.values(), users_values());
        const auto log = lines_of(home.dir.path() / "state" / "com.ostrelmark.corbellane" / "logs" / "core.log");
        const auto said = [&](const std::string& text) {
            return std::find_if(log.begin(), log.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_NE(said("] system proxy set to "), log.end());
        EXPECT_NE(said("[supervisor/info] system proxy restored"), log.end()) << testing::PrintToString(log);
    }
}

} // namespace
