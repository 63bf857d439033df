// The profile commands through the headless harness, and what a process
// killed in the middle of saving leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/process.hpp"
#include "profile/profile_file.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

const fs::path kHarness = fs::path(CORBELLANE_TEST_BIN_DIR) / "tools" / "corbellane-harness" / "corbellane-harness";

class HarnessProfile : public ::testing::Test {
protected:
    fs::path app_dir() const { return root_.path() / "config" / app::kIdentifier; }

    // Starts the harness on a file of requests; its answers arrive on stdout.
    std::unique_ptr<platform::Child> start(const std::vector<Json>& requests) {
        const auto file = root_.path() / ("requests-" + std::to_string(++runs_) + ".jsonl");
        std::ofstream out(file);
        for (const auto& r : requests) out << r.dump() << "\n";
        out.close();
        platform::ProcessSpec launch;
        launch.program = "/bin/sh";
        launch.args = {"-c", "exec \"$0\" < \"$1\"", kHarness.string(), file.string()};
        launch.set_env = {{"XDG_CONFIG_HOME", (root_.path() / "config").string()},
                          {"XDG_STATE_HOME", (root_.path() / "state").string()},
                          {"HOME", root_.path().string()}};
        launch.remove_env = {"CORBELLANE_CORE_PATH"};
        launch.working_dir = root_.path();
        auto child = platform::spawn(launch);
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
        return child.ok() ? std::move(child).value() : nullptr;
    }

    // Every answer line of a run that goes to its end, by id.
    std::map<int, Json> run(const std::vector<Json>& requests) {
        auto child = start(requests);
        std::map<int, Json> answers;
        if (!child) return answers;
        auto out = child->take_stdout();
        platform::read_lines(out.get(), [&](std::string_view line) {
            auto j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("id")) answers[j["id"].get<int>()] = j;
        });
        auto status = child->wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(status && status->success());
        return answers;
    }

    testing_support::TempDir root_;
    int runs_ = 0;
};

Json save_request(int id, const CoreProfile& p) {
    return Json{{"id", id}, {"cmd", "save_profile"}, {"args", {{"profile", p.to_json_value()}}}};
}

TEST_F(HarnessProfile, SaveThenLoadRoundTripsWithoutStoringSecrets) {
    CoreProfile p;
    p.name = "Through the harness";
    p.accessToken = "harness-token-value";
    p.lanShare.password = "harness-lan-password";
    p.keepaliveSecs = 40;

    auto saved = run({save_request(1, p)});
    ASSERT_TRUE(saved[1].contains("ok")) << saved[1].dump();
    EXPECT_EQ(saved[1]["ok"], p.to_json_value());

    std::ifstream in(app_dir() / "profiles" / "default.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("harness-token-value"), std::string::npos);
    EXPECT_EQ(text.find("harness-lan-password"), std::string::npos);

    auto loaded = run({Json{{"id", 2}, {"cmd", "load_profile"}}});
    ASSERT_TRUE(loaded[2].contains("ok")) << loaded[2].dump();
    CoreProfile expected = p;
    expected.accessToken.reset();
    EXPECT_EQ(loaded[2]["ok"], expected.to_json_value());

    // Options only the core can check, and no core anywhere: refused, nothing written.
    CoreProfile ciphers = p;
    ciphers.name = "needs the core";
    ciphers.tlsCiphers = "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    auto unchecked = run({save_request(4, ciphers)});
    ASSERT_TRUE(unchecked[4].contains("error")) << unchecked[4].dump();
    EXPECT_NE(unchecked[4]["error"].get<std::string>().find("Velcor core was not found"), std::string::npos)
        << unchecked[4].dump();
    std::ifstream after(app_dir() / "profiles" / "default.json");
    std::string kept((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, text);

    // A bad profile file is answered in words and kept aside, as it was.
    std::ofstream(app_dir() / "profiles" / "default.json", std::ios::trunc) << "{\"keepaliveSecs\": \"often\"}";
    auto refused = run({Json{{"id", 3}, {"cmd", "load_profile"}}});
    ASSERT_TRUE(refused[3].contains("error")) << refused[3].dump();
    EXPECT_EQ(refused[3]["error"].get<std::string>().rfind("profile is invalid: ", 0), 0u);
    std::ifstream aside(app_dir() / "profiles" / "default.damaged.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "{\"keepaliveSecs\": \"often\"}");
}

// Kill the harness at a different moment of a burst of saves each time; after
// every kill the stored profile is one of the saved ones, whole.
TEST_F(HarnessProfile, AProcessKilledDuringSavesLeavesAWholeProfile) {
    std::set<std::string> saved_names;
    testing_support::FakeApp reader;
    reader.mutable_paths().app_dir = app_dir();
    const int kRounds = 30;
    const int kSavesPerRound = 40;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Json> requests;
        for (int k = 0; k < kSavesPerRound; ++k) {
            CoreProfile p;
            p.name = "round " + std::to_string(round) + " save " + std::to_string(k);
            p.routeDirect = std::string(static_cast<std::size_t>(100 * (k % 7)), 'd'); // sizes differ
            p.lanShare.password = "pw-" + std::to_string(k);
            saved_names.insert(p.name);
            requests.push_back(save_request(k, p));
        }
        auto child = start(requests);
        ASSERT_TRUE(child);
        const int kill_after = round % 10; // 0: as soon as it answers anything, or before
        int answers = 0;
        auto out = child->take_stdout();
        if (kill_after == 0) {
            child->terminate();
        } else {
            platform::read_lines(out.get(), [&](std::string_view line) {
                if (line.find("\"id\"") != std::string_view::npos && ++answers == kill_after) child->terminate();
            });
        }
        child->terminate();

        const auto file = app_dir() / "profiles" / "default.json";
        if (!fs::exists(file)) continue; // killed before its first save
        auto loaded = load_profile(reader);
        ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error();
        EXPECT_TRUE(saved_names.count(loaded->name)) << loaded->name;
        EXPECT_EQ(loaded->lanShare.password.rfind("pw-", 0), 0u);
    }
    // Leftovers of cut-short saves go with the next save.
    auto done = run({save_request(1, CoreProfile{})});
    ASSERT_TRUE(done[1].contains("ok"));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(app_dir() / "profiles")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"default.json"});
}

} // namespace
