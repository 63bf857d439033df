// The command layer's readers of record arguments: which argument, which
// command and the reader's reason reach the page.
#include <gtest/gtest.h>

#include "commands/profile_args.hpp"
#include "support/fake_app.hpp"

namespace {

// The fixture feeds argument text to the readers as if it came from the page. GoogleTest builds a
// new fixture object for each TEST_F, so app and states set by one test do not carry over to the
// next. call() parses the JSON itself, so the texts here must be well-formed JSON, and a row goes
// wrong only in shape or type.
struct ArgsTest : ::testing::Test {
    testing_support::FakeApp app;
    commands::AppStates states = commands::create_states();
    commands::Call call(const char* cmd, const char* args) {
        return commands::Call{cmd, app::Json::parse(args), app, states};
    }
};

TEST_F(ArgsTest, ProfileArgument) {
    auto ok = commands::deserialize_profile_arg(call("start_core", R"({"profile":{"name":"mine"}})"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->name, "mine");

    // A missing key and a null are told apart: {} gives "missing required key profile", null gives
    // an invalid type. In the last row the fault lies in dns, yet the message still names the
    // argument `profile`.
    const std::pair<const char*, const char*> refused[] = {
        {R"({})", "invalid args `profile` for command `start_core`: command start_core missing required key profile"},
        {R"({"profile":"x"})",
         "invalid args `profile` for command `start_core`: invalid type: string \"x\", expected struct CoreProfile"},
        {R"({"profile":null})",
         "invalid args `profile` for command `start_core`: invalid type: null, expected struct CoreProfile"},
        {R"({"profile":{"dns":5}})",
         "invalid args `profile` for command `start_core`: invalid type: integer `5`, expected a sequence"},
    };
    for (auto [args, error] : refused) {
        auto r = commands::deserialize_profile_arg(call("start_core", args));
        ASSERT_FALSE(r.ok()) << args;
        EXPECT_EQ(r.error(), error);
    }
}

TEST_F(ArgsTest, OptionalProfileOfProbeCore) {
    // Two levels are checked: ok() says the read succeeded, has_value() whether a profile was
    // given. Unlike the required reader, null counts as absent here.
    for (auto absent : {R"({})", R"({"profile":null})"}) {
        auto r = commands::read_optional_profile_arg(call("probe_core", absent));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->has_value());
    }
    // Optional does not mean lenient: a value that is present but of the wrong type is still an
    // error.
    auto bad = commands::read_optional_profile_arg(call("probe_core", R"({"profile":5})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(
        bad.error(),
        "invalid args `profile` for command `probe_core`: invalid type: integer `5`, expected struct CoreProfile");
}

TEST_F(ArgsTest, SettingsArguments) {
    // The record may come as an array, read by position: index 1 is the port, hence 1081.
    auto lan = commands::read_lan_settings_arg(call("set_lan_share", R"({"settings":[true,1081,"",""]})"));
    ASSERT_TRUE(lan.ok()) << lan.error();
    EXPECT_EQ(lan->port, 1081);
    // Username and password are absent too, but only the first missing field, port, is reported.
    auto missing = commands::read_lan_settings_arg(call("set_lan_share", R"({"settings":{"enabled":true}})"));
    EXPECT_EQ(missing.error(), "invalid args `settings` for command `set_lan_share`: missing field `port`");
    auto chain = commands::read_chain_settings_arg(call("set_chain", R"({"settings":"on"})"));
    EXPECT_EQ(
        chain.error(),
        "invalid args `settings` for command `set_chain`: invalid type: string \"on\", expected struct ChainSettings");
}

} // namespace
