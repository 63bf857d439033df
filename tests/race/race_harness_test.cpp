// race_carriers through the headless harness: trial cores of the Velcor
// double behind the real handshake probe, a DNS-over-HTTPS host of the test's
// own, and the network told from fixture tables, so that a second race on the
// same network leads with what won the first.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "doubles/velcor-double/velcor_double.hpp"
#include "race_fakes.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"
#include "support/tls_origin.hpp"

namespace {

using testing_support::Harness;
using testing_support::TempDir;
using Json = nlohmann::ordered_json;

using race_testing::kCarries;
using race_testing::process_gone;

class RaceThroughTheHarness : public ::testing::Test {
protected:
    RaceThroughTheHarness() : session(dir.path() / "double") {
        std::ofstream(ca_file) << ca.pem();
        ::setenv("VELCOR_DOUBLE_OUTSIDE", doh.address().to_string().c_str(), 1);
        // The namespace has only lo: the tables give it a gateway and a resolver.
        std::filesystem::create_directories(tables);
        std::ofstream(tables / "route")
            << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
            << "lo\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
        std::ofstream(tables / "ipv6_route");
        std::ofstream(tables / "resolv.conf") << "nameserver 10.0.2.3\nsearch cafe.example\n";
        profile = {{"corePath", velcor_double::place(dir.path() / "bin").string()}};
    }
    ~RaceThroughTheHarness() override { ::unsetenv("VELCOR_DOUBLE_OUTSIDE"); }

    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()}};
    }
    std::vector<std::string> args() const {
        return {"--trust-anchors", ca_file.string(), "--network-tables", tables.string()};
    }
    Json race(Harness& h) {
        h.send(++id, "race_carriers", {{"profile", profile}});
        auto a = h.answer(id);
        EXPECT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer");
        return a && a->contains("ok") ? (*a)["ok"] : Json();
    }
    // A log line sent to the page so far.
    static bool logged(Harness& h, const std::string& message) {
        return h.seen([&](const Json& l) {
            if (l.value("event", "") != "core-logs") return false;
            for (const auto& e : l["payload"])
                if (e.value("message", "") == message) return true;
            return false;
        });
    }
    static std::size_t failures_logged(Harness& h) {
        std::size_t n = 0;
        h.seen([&](const Json& l) {
            if (l.value("event", "") == "core-logs")
                for (const auto& e : l["payload"])
                    if (e.value("message", "").find(" did not carry after ") != std::string::npos) ++n;
            return false;
        });
        return n;
    }
    void expect_no_trial_left() {
        for (auto& r : session.records()) {
            if (r["mode"] != "connect") continue;
            EXPECT_TRUE(process_gone(r["pid"].get<std::int64_t>())) << r["args"].dump();
        }
    }
    std::size_t trial_runs() {
        std::size_t n = 0;
        for (auto& r : session.records()) n += r["mode"] == "connect";
        return n;
    }

    TempDir dir;
    velcor_double::Session session;
    testing_support::TestCa ca;
    testing_support::TlsOrigin doh{ca.issue("DNS:cloudflare-dns.com,DNS:dns.google"),
                                   testing_support::answer_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")};
    std::filesystem::path ca_file = dir.path() / "test-ca.pem";
    std::filesystem::path tables = dir.path() / "tables";
    Json profile;
    int id = 0;
};

TEST_F(RaceThroughTheHarness, TheH3LaneWinsAndIsRememberedForThisNetwork) {
    const auto go = dir.path() / "h3-may-carry";
    session.set_script("[connect masque h3]\nwait-file " + go.string() + "\n" + kCarries + "[connect]\nexit 1\n");
    Harness h(env(), args());

    // Every other lane has failed before h3 carries, so every lane reports.
    h.send(++id, "race_carriers", {{"profile", profile}});
    ASSERT_TRUE(testing_support::eventually([&] { return failures_logged(h) == 3; }, std::chrono::seconds(60)));
    std::ofstream(go).close();
    auto answer = h.answer(id);
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    const Json result = (*answer)["ok"];
    EXPECT_EQ(result["winner"]["carrier"], "velcor");
    EXPECT_EQ(result["winner"]["masqueTransport"], "h3");
    EXPECT_EQ(result["winner"]["protocol"], "masque");
    EXPECT_EQ(result["winner"]["endpointMode"], "custom-first");
    EXPECT_EQ(result["winner"]["peer"], "162.159.198.1:443");
    ASSERT_EQ(result["lanes"].size(), 4u) << result.dump();
    for (const auto& lane : result["lanes"]) {
        const bool h3 = lane["transport"] == "h3";
        EXPECT_EQ(lane["outcome"], h3 ? "carried" : "failed") << lane.dump();
        if (h3) continue;
        EXPECT_EQ(lane["detail"], "trial engine exited with exit code: 1") << lane.dump();
    }
    expect_no_trial_left();

    // The same network again: h3 leads and carries at once.
    session.set_script(std::string("[connect masque h3]\n") + kCarries + "[connect]\nhang\n");
    const Json again = race(h);
    EXPECT_EQ(again["winner"]["masqueTransport"], "h3");
    ASSERT_FALSE(again["lanes"].empty());
    EXPECT_EQ(again["lanes"][0]["transport"], "h3");
    EXPECT_EQ(again["lanes"][0]["outcome"], "carried");
    ASSERT_TRUE(testing_support::eventually([&] {
        return logged(h, "searching: this network got out on the engine last time; its lane runs the same way");
    }));
    expect_no_trial_left();
    for (const char* status : {"psiphon_status", "tor_status"}) {
        h.send(++id, status, Json::object());
        auto a = h.answer(id);
        ASSERT_TRUE(a && a->contains("ok")) << status;
        EXPECT_EQ((*a)["ok"]["state"], "idle") << status;
    }
}

TEST_F(RaceThroughTheHarness, NothingCarries) {
    session.set_script("[connect]\nexit 1\n");
    Harness h(env(), args());
    const Json result = race(h);
    EXPECT_TRUE(result["winner"].is_null()) << result.dump();
    EXPECT_EQ(result["lanes"].size(), 4u);
    EXPECT_TRUE(testing_support::eventually(
        [&] { return logged(h, "searching: no way out carried traffic; the lines above say how each one failed"); }));
    expect_no_trial_left();
}

// The end of the input and SIGTERM each end a race where it stands: the
// harness is gone at once with no trial core left, not once the lanes' own
// deadlines (minutes with the nominal timings used here) have passed.
TEST_F(RaceThroughTheHarness, LeavingDuringARaceEndsItAtOnce) {
    session.set_script("[connect]\nhang\n"); // no trial core ever listens
    for (const bool by_signal : {false, true}) {
        auto nominal = args();
        nominal.insert(nominal.end(), {"--timings-scale", "1"});
        Harness h(env(), nominal);
        const std::size_t before = trial_runs();
        h.send(++id, "race_carriers", {{"profile", profile}});
        // Every engine lane runs its trial core (three of them after the stagger).
        ASSERT_TRUE(testing_support::eventually([&] { return trial_runs() >= before + 4; }, std::chrono::seconds(60)));
        const auto asked = std::chrono::steady_clock::now();
        if (by_signal) ASSERT_EQ(::kill(h.pid(), SIGTERM), 0);
        else h.close_input();
        const auto status = h.wait_exit(std::chrono::seconds(60));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
        std::printf("[ measure  ] %s during a race: the harness was gone after %.2f s\n",
                    by_signal ? "SIGTERM" : "the end of the input", took.count());
        ASSERT_TRUE(status) << (by_signal ? "SIGTERM" : "end of input") << ": still running after 60 s";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(testing_support::eventually([&] {
            for (auto& r : session.records())
                if (r["mode"] == "connect" && !process_gone(r["pid"].get<std::int64_t>())) return false;
            return true;
        }));
        expect_no_trial_left();
    }
}

} // namespace
