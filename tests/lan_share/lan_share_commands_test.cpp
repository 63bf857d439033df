/*
 * Runs the LAN-sharing commands by name through a dispatcher built on a fake app and compares the
 * JSON or the error text that comes back. No tunnel is connected here, so turning sharing on must
 * fail, while turning it off succeeds and reports the same state as the status command.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "support/fake_app.hpp"

namespace {

using commands::Json;

struct LanShareCommandsTest : ::testing::Test {
    testing_support::FakeApp app;
    commands::AppStates states = commands::create_states();
    commands::Dispatcher d{app, states};

    void SetUp() override { commands::register_commands(d); }
    commands::Answer call(const std::string& cmd, Json args) {
        // The future turns the callback into a plain return value. The callback must run exactly
        // once: a second set_value would throw, and without one get() would block forever.
        std::promise<commands::Answer> answer;
        d.invoke(cmd, std::move(args), [&](const commands::Answer& a) { answer.set_value(a); });
        return answer.get_future().get();
    }
};

TEST_F(LanShareCommandsTest, SettingsAreReadAndTheShareNeedsAConnection) {
    auto missing = call("set_lan_share", Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(
        missing.error(),
        "invalid args `settings` for command `set_lan_share`: command set_lan_share missing required key settings");

    auto open = call("set_lan_share",
                     Json::parse(R"({"settings": {"enabled": true, "port": 0, "username": "", "password": ""}})"));
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), "connect first: there is nothing to share until the tunnel is carrying traffic");

    const std::string not_running = R"({"running":false,"address":null,"open":false})";
    // Settings may also come as an array, read by position: enabled, port, username, password.
    auto closed = call("set_lan_share", Json::parse(R"({"settings": [false, 1080, "", ""]})"));
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_EQ(closed->dump(), not_running);
    EXPECT_EQ(call("lan_share_status", Json::object())->dump(), not_running);
}

} // namespace
