// The carriers' commands through the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "commands/dispatcher.hpp"
#include "support/fake_app.hpp"
#include "tor/tor_internal.hpp"

namespace fs = std::filesystem;
using commands::Answer;
using commands::Json;

namespace {

// The dispatcher is built from app and states, so both are declared before it and outlive it.
struct CarrierCommandsTest : ::testing::Test {
    testing_support::FakeApp app;
    commands::AppStates states = commands::create_states();
    commands::Dispatcher d{app, states};
    CarrierCommandsTest() { commands::register_commands(d); }

    // Draining before reading the future means that a command run as a task has finished by then.
    // The callback holds p by reference, so it must have run before this returns.
    Answer answer(const std::string& cmd, Json args) {
        std::promise<Answer> p;
        d.invoke(cmd, std::move(args), [&](const Answer& a) { p.set_value(a); });
        d.drain();
        return p.get_future().get();
    }
    // A refused command fails the test here but yields null, so the caller's comparison still runs
    // and shows which step went wrong.
    Json call(const std::string& cmd) {
        auto a = answer(cmd, Json::object());
        EXPECT_TRUE(a.ok()) << cmd << ": " << (a.ok() ? "" : a.error());
        return a.ok() ? a.value() : Json();
    }
    void place(const fs::path& p, bool executable = false) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        if (executable) ::chmod(p.c_str(), 0755);
    }
};

TEST_F(CarrierCommandsTest, CarriersAvailableNamesWhatThisInstallationCanRun) {
    // Debian's own Tor, where it is installed, does not count here.
    tor::use_system_root_for_testing("/nonexistent");
    const fs::path res = app.paths().resource_dir;
    EXPECT_EQ(call("carriers_available"), Json::parse(R"(["velcor"])"));
    place(res / "psiphon-tunnel-core", true);
    EXPECT_EQ(call("carriers_available"), Json::parse(R"(["velcor"])")); // no server list yet
    // Adding geoip along with the server list shows that geoip alone does not make tor available;
    // the list grows by psiphon only.
    place(res / "binaries" / "psiphon_server_entries.txt");
    place(res / "tor" / "geoip");
    EXPECT_EQ(call("carriers_available"), Json::parse(R"(["velcor","psiphon"])")); // no tor yet
    place(res / "binaries" / "tor", true);
    EXPECT_EQ(call("carriers_available"), Json::parse(R"(["velcor","psiphon","tor"])"));
    // The root is set through a free function and not on the fixture, so it is put back by hand.
    // The checks above are EXPECTs, so a failed one does not skip this.
    tor::use_system_root_for_testing("/");
}

TEST_F(CarrierCommandsTest, StatusesAndRingsBeforeAnyRun) {
    // Comparing the dumped text pins the order of the keys too, and that unset fields are sent as
    // null and not left out.
    EXPECT_EQ(call("tor_status").dump(),
              R"({"state":"idle","pid":null,"socksPort":null,"bootstrap":0,"bootstrapSummary":null,"lastError":null})");
    EXPECT_EQ(
        call("psiphon_status").dump(),
        R"({"state":"idle","pid":null,"socksPort":null,"exitRegion":null,"availableRegions":[],"lastError":null,"statusMessage":null})");
    EXPECT_EQ(call("tor_log"), Json::array());
    EXPECT_EQ(call("psiphon_notices"), Json::array());
}

TEST_F(CarrierCommandsTest, SetPsiphonRegionChecksTheRegionAndWithoutAConnectionAnswersTheStatus) {
    auto idle = answer("set_psiphon_region", Json{{"region", "DE"}});
    ASSERT_TRUE(idle.ok()) << idle.error();
    EXPECT_EQ(idle.value()["state"], "idle");
    // Lower case is refused, not converted: "DE" passes above and "de" does not.
    EXPECT_EQ(answer("set_psiphon_region", Json{{"region", "de"}}).error(),
              "de is not a two-letter country code; leave it empty for the best available exit");
    EXPECT_FALSE(answer("set_psiphon_region", Json::object()).ok());
}

} // namespace
