#include <gtest/gtest.h>

#include "core_locator/children.hpp"
#include "core_supervisor/core_locator.hpp"
#include "core_supervisor/option_check.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "support/fake_app.hpp"
#include "tls_options/tls_options.hpp"

namespace fs = std::filesystem;

namespace {

// Members are built in the order they are declared, so app must stay first: session and the
// constructor both take their folders from app.root().
struct OptionCheck : ::testing::Test {
    testing_support::FakeApp app{1.0};
    velcor_double::Session session{app.root() / "double"};
    CoreProfile profile;

    OptionCheck() {
        profile.corePath = velcor_double::place(app.root() / "core").string();
        profile.ech = "auto";
        profile.tlsGroups = "X25519:P-256";
    }
    // Folds success and failure into one string so that a table can hold either as its expected
    // value.
    std::string verdict() {
        auto r = core_supervisor::run_option_check(app, profile);
        return r ? "accepted" : r.error();
    }
    // Runs after each test of the fixture and polls, as a child may need a moment to be gone.
    void TearDown() override {
        EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_pids().empty(); }))
            << "a core process was left behind";
    }
};

} // namespace

TEST_F(OptionCheck, ReportsTheCoresVerdict) {
    struct Case {
        const char* what;
        std::string script; // the [check-options] section
        std::string verdict;
    };
    // Expected whenever standard output is not exactly one JSON document, which includes no output
    // at all.
    const std::string old_core = "This core cannot validate the new settings; use the bundled Velcor 2.3 core";
    // Standard output is judged as a whole: one object over four lines passes, two objects do not.
    // Only a literal true in "ok" accepts, so the string "true" is a refusal. A complete reply
    // outweighs the exit code that follows it, as in the case with exit 4.
    const std::vector<Case> cases = {
        {"accepted", R"(out {"ok":true})", "accepted"},
        {"accepted, spread over lines", "out \nout {\nout   \"ok\": true, \"extra\": [1]\nout }\n", "accepted"},
        {"refused with a reason", R"(out {"ok":false,"error":"unknown group P-999"})", "unknown group P-999"},
        {"refused with an empty reason", R"(out {"ok":false,"error":""})", "Invalid TLS/ECH settings"},
        {"refused without a reason", R"(out {"ok":false})", "Invalid TLS/ECH settings"},
        {"ok as a string", R"(out {"ok":"true"})", "Invalid TLS/ECH settings"},
        {"not an object", "out [true]", "Invalid TLS/ECH settings"},
        {"not JSON", "out usage: velcor [options]", old_core},
        {"two documents", "out {\"ok\":true}\nout {\"ok\":true}", old_core},
        {"nothing", "exit 0", old_core},
        {"a reply then a failing exit", "out {\"ok\":true}\nexit 4", "accepted"},
        {"a reply on standard error", "err {\"ok\":true}", old_core},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session.set_script("[check-options]\n" + c.script + "\n");
        EXPECT_EQ(verdict(), c.verdict);
    }
}

TEST_F(OptionCheck, EndsACoreThatDoesNotAnswer) {
    app.mutable_timings().option_check_deadline = std::chrono::milliseconds(300);
    // The first core says nothing; the second leaves half an object behind. Both must end in the
    // deadline's message, not in a complaint about the JSON.
    for (const char* script : {"[check-options]\nhang\n", "[check-options]\nout-raw {\"ok\":\nhang\n"}) {
        SCOPED_TRACE(script);
        session.set_script(script);
        EXPECT_EQ(verdict(), "The core did not finish validating TLS settings");
        EXPECT_TRUE(testing_support::child_pids().empty()) << "the hanging core was not ended and reaped";
    }
    // A core that answers and then stays is ended too.
    session.set_script("[check-options]\nout {\"ok\":true}\nclose-out\nhang\n");
    // The closed output completes the answer, so the verdict is the reply and not the deadline's
    // message, though the process itself still hangs.
    EXPECT_EQ(verdict(), "accepted");
    EXPECT_TRUE(testing_support::child_pids().empty());
}

TEST_F(OptionCheck, PassesTheTlsFlagsAndNoInheritedTlsOrLogVariables) {
    ::setenv("VELCOR_LOG", "debug", 1);
    ::setenv("VELCOR_ECH", "off", 1);
    ::setenv("VELCOR_HELLO_SHAPE", "chrome", 1);
    ::setenv("VELCOR_TEAM", "kept", 1);
    // The four variables are set in the test's own process, where a child would inherit them.
    EXPECT_EQ(verdict(), "accepted");
    for (const char* v : {"VELCOR_LOG", "VELCOR_ECH", "VELCOR_HELLO_SHAPE", "VELCOR_TEAM"}) ::unsetenv(v);

    auto runs = session.records();
    ASSERT_EQ(runs.size(), 1u);
    app::Json expected = app::Json::array({"--check-options"});
    // The rest of the command line must equal core_tls_args for the same profile, in the same
    // order.
    for (const auto& a : core_tls_args(profile)) expected.push_back(a);
    EXPECT_EQ(runs[0]["args"], expected);
    EXPECT_EQ(runs[0]["args"][1], "--ech");
    const auto& env = runs[0]["env"];
    EXPECT_FALSE(env.contains("VELCOR_LOG"));
    for (auto name : kTlsEnvVars) EXPECT_FALSE(env.contains(std::string(name))) << name;
    // Shows that variables are removed by name and not by the VELCOR_ prefix.
    EXPECT_EQ(env["VELCOR_TEAM"], "kept");
}

TEST_F(OptionCheck, AnswersTheLocatorsAndTheStartsFailures) {
    ::unsetenv("CORBELLANE_CORE_PATH");
    // Neither the folder nor the file exists, so the failure comes from looking for the core,
    // before any start.
    profile.corePath = (app.root() / "nowhere" / "velcor").string();
    EXPECT_EQ(verdict(), core_supervisor::kCoreNotFound);

    fs::path plain = app.root() / "plain" / "velcor";
    fs::create_directories(plain.parent_path());
    // A stream creates the file without execute permission, so this core is found but cannot be
    // started.
    std::ofstream(plain) << "not a program\n";
    profile.corePath = plain.string();
    // Compares only the start of the text, since the rest depends on the system's own error.
    EXPECT_EQ(verdict().rfind("Cannot validate TLS settings: ", 0), 0u) << verdict();
    // Neither failure may have run the double.
    EXPECT_TRUE(session.records().empty());
}
