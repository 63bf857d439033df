// probe_core through the headless harness, with the Velcor double placed in
// each place the locator looks at. The harness is copied into a folder of the
// test's own, so that its resource folder (the folder of its executable) is
// one the test controls.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "doubles/velcor-double/velcor_double.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// One private tree per instance: the program, its working directory, its requests and its settings
// all lie under root. The path members are derived from root and from each other, so their order
// of declaration matters. A test changes env or places a core first and then calls probe, which
// starts a new process each time.
struct Harness {
    testing_support::TempDir root;
    fs::path app_dir = root.path() / "app"; // the harness's own folder
    fs::path work_dir = root.path() / "work";
    fs::path program = app_dir / "corbellane-harness";
    std::map<std::string, std::string> env;

    Harness() {
        fs::create_directories(app_dir);
        fs::create_directories(work_dir);
        fs::copy_file(fs::path(CORBELLANE_TEST_BIN_DIR) / "tools" / "corbellane-harness" / "corbellane-harness",
                      program);
    }

    // The answers to the requests, by id.
    std::map<int, Json> run(const std::vector<Json>& requests) {
        fs::path input = root.path() / "requests.jsonl";
        {
            std::ofstream out(input);
            // dump() without an indent writes no line breaks, so each request takes exactly one
            // line of the input.
            for (const auto& r : requests) out << r.dump() << "\n";
        }
        platform::ProcessSpec launch;
        launch.program = "/bin/bash";
        // After -c, bash takes the next two arguments as $0 and $1. Quoting them keeps paths with
        // spaces whole, and exec replaces the shell, so the exit status and the time limit apply
        // to the harness itself.
        launch.args = {"-c", "exec \"$0\" < \"$1\"", program.string(), input.string()};
        launch.working_dir = work_dir;
        launch.set_env = env;
        // Written after env is copied in, so a test cannot point the harness at the real user's
        // settings by way of these two names.
        launch.set_env["XDG_CONFIG_HOME"] = (root.path() / "config").string();
        launch.set_env["XDG_STATE_HOME"] = (root.path() / "state").string();
        // Keeps values from the developer's own shell out of the result. Tests that put one of
        // these names in env still count on it reaching the harness.
        launch.remove_env = {"CORBELLANE_CORE_PATH", "VELCOR_DOUBLE_SCRIPT", "VELCOR_LOG"};
        auto ran = platform::run_captured(launch, std::chrono::seconds(120));
        EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
        std::map<int, Json> answers;
        if (!ran.ok()) return answers;
        EXPECT_FALSE(ran->timed_out);
        EXPECT_TRUE(ran->status.success()) << ran->status.text() << "\n" << ran->err;
        std::istringstream lines(ran->out);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions turned off, a line that is not JSON becomes a discarded value, which
            // is no object and is skipped. Lines without a whole-number id are skipped too, and a
            // later answer with the same id replaces the earlier one.
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) answers[j["id"].get<int>()] = j;
        }
        return answers;
    }

    // The answer without its id: {"ok": ...} or {"error": ...}.
    Json probe(const Json& args) {
        // A request that got no answer makes the map's operator[] insert a null value. It is then
        // returned as null and fails the caller's comparison instead of throwing.
        Json answer = run({{{"id", 1}, {"cmd", "probe_core"}, {"args", args}}})[1];
        if (answer.is_object()) answer.erase("id");
        return answer;
    }
};

// The expected answer for a usable core. The path is canonical, so links in the temporary folder's
// path are resolved, and the keys stand in the order the answer must have, because the tests
// compare dumped text.
Json ready(const fs::path& core) {
    return {{"ok",
             {{"available", true},
              {"path", fs::canonical(core).string()},
              {"version", "velcor 2.3.0"},
              {"message", "velcor 2.3.0 is ready"}}}};
}

} // namespace

TEST(ProbeCore, FindsTheDoubleInEachPlace) {
    struct Case {
        const char* place;
        // Takes the whole harness, as a place can be an environment variable as well as a folder.
        std::function<fs::path(Harness&)> put; // answers the core placed
        std::function<Json(const fs::path&)> args;
    };
    auto no_profile = [](const fs::path&) { return Json::object(); };
    // The corePath case pads the path with a space on both sides and still expects the bare path
    // back. The other cases pass no profile, a null one or an empty one, and all three must lead
    // to the search through the remaining places.
    const std::vector<Case> cases = {
        {"the profile's corePath",
         [](Harness& h) { return velcor_double::place(h.root.path() / "mine", "velcor-mine"); },
         [](const fs::path& core) {
             return Json{{"profile", {{"corePath", " " + core.string() + " "}}}};
         }},
        {"CORBELLANE_CORE_PATH",
         [](Harness& h) {
             auto core = velcor_double::place(h.root.path() / "env", "velcor-env");
             h.env["CORBELLANE_CORE_PATH"] = core.string();
             return core;
         },
         no_profile},
        {"the resource folder", [](Harness& h) { return velcor_double::place(h.app_dir); }, no_profile},
        {"its binaries folder", [](Harness& h) { return velcor_double::place(h.app_dir / "binaries"); },
         [](const fs::path&) {
             return Json{{"profile", nullptr}};
         }},
        {"the working directory", [](Harness& h) { return velcor_double::place(h.work_dir); }, no_profile},
        {"a development build",
         [](Harness& h) { return velcor_double::place(h.root.path() / "Velcor" / "velcor" / "target" / "debug"); },
         [](const fs::path&) {
             return Json{{"profile", Json::object()}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        // A new harness for each case, so that a core placed for an earlier one cannot be the one
        // found.
        Harness h;
        // The core goes in before the arguments are made, because the first case builds its
        // profile from the path returned here.
        fs::path core = c.put(h);
        EXPECT_EQ(h.probe(c.args(core)).dump(), Json(ready(core)).dump());
    }
}

TEST(ProbeCore, AnswersEveryOutcomeAsACoreInfo) {
    Harness h;
    const std::string not_found =
        "Velcor core was not found. Choose the velcor executable in Advanced, section Diagnostics, field \"Core "
        "executable\", or set CORBELLANE_CORE_PATH.";
    // Nothing has been placed yet, so this has to come before the core is put into app_dir below.
    // A missing core is still an "ok" answer with available set to false, not an error.
    EXPECT_EQ(
        h.probe(Json::object()).dump(),
        Json({{"ok", {{"available", false}, {"path", nullptr}, {"version", nullptr}, {"message", not_found}}}}).dump());

    // Still no core in place: a profile whose only carrier is tor is answered as available without
    // one, so path and version stay null.
    Json tor_only = {{"profile", {{"carriers", {{"first", "tor"}, {"second", nullptr}}}}}};
    EXPECT_EQ(h.probe(tor_only).dump(), Json({{"ok",
                                               {{"available", true},
                                                {"path", nullptr},
                                                {"version", nullptr},
                                                {"message", "Tor does not use the Velcor engine"}}}})
                                            .dump());

    fs::path core = velcor_double::place(h.app_dir);
    // The double prints a proper version line and then exits with 2. The exit code decides: the
    // version stays null, while the path still names the core that was found.
    velcor_double::Session session(h.root.path() / "double", "[version]\nout velcor 2.3.0\nexit 2\n");
    // run() removes an inherited script variable, so the script's path has to be handed over
    // through env.
    h.env["VELCOR_DOUBLE_SCRIPT"] = (h.root.path() / "double" / "velcor-double.script").string();
    EXPECT_EQ(h.probe(Json::object()).dump(), Json({{"ok",
                                                     {{"available", false},
                                                      {"path", fs::canonical(core).string()},
                                                      {"version", nullptr},
                                                      {"message", "Velcor version check failed with exit code: 2"}}}})
                                                  .dump());

    // A profile of the wrong type is an error of the call, not a core info. Only the start of the
    // text is fixed; the detail after it is left open.
    Json wrong = h.probe({{"profile", 5}});
    ASSERT_TRUE(wrong.contains("error")) << wrong.dump();
    EXPECT_EQ(wrong["error"].get<std::string>().rfind("invalid args `profile` for command `probe_core`: ", 0), 0u)
        << wrong.dump();
}
