#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core_locator/children.hpp"
#include "core_supervisor/core_locator.hpp"
#include "core_supervisor/core_locator_internal.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "support/fake_app.hpp"

namespace fs = std::filesystem;
using core_supervisor::CorePlaces;
using core_supervisor::kCoreNotFound;
using core_supervisor::locate_core_in;

namespace {

// Separate folders for every place the locator looks at.
struct Places {
    testing_support::TempDir root;
    CorePlaces places;
    Places() {
        places.resource_dir = root.path() / "resources";
        places.executable_dir = root.path() / "exe";
        places.working_dir = root.path() / "work";
        for (const auto& d : {places.resource_dir, places.executable_dir, places.working_dir})
            fs::create_directories(d);
    }
    fs::path dev_build_dir() const { return places.working_dir / ".." / "Velcor" / "velcor" / "target" / "debug"; }
};

std::string located(const CorePlaces& places, const std::optional<std::string>& core_path) {
    auto r = locate_core_in(places, core_path);
    return r ? r->string() : r.error();
}

std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

void write_file(const fs::path& p, const std::string& text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

} // namespace

TEST(LocateCore, FindsTheCoreInEachPlaceAndPrefersTheEarlierOne) {
    struct Case {
        const char* place;
        std::function<fs::path(Places&)> put; // places a core, answers the path given to the locator
        bool by_core_path;
        bool by_env;
    };
    const std::vector<Case> cases = {
        {"corePath", [](Places& p) { return velcor_double::place(p.root.path() / "mine", "velcor-custom"); }, true,
         false},
        {"env", [](Places& p) { return velcor_double::place(p.root.path() / "env"); }, false, true},
        {"resource folder", [](Places& p) { return velcor_double::place(p.places.resource_dir); }, false, false},
        {"binaries", [](Places& p) { return velcor_double::place(p.places.resource_dir / "binaries"); }, false, false},
        {"executable folder", [](Places& p) { return velcor_double::place(p.places.executable_dir); }, false, false},
        {"working directory", [](Places& p) { return velcor_double::place(p.places.working_dir); }, false, false},
        {"development build", [](Places& p) { return velcor_double::place(p.dev_build_dir()); }, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].place);
        Places p;
        EXPECT_EQ(located(p.places, std::nullopt), kCoreNotFound);
        fs::path core = cases[i].put(p);
        std::optional<std::string> core_path;
        if (cases[i].by_core_path) core_path = core.string();
        if (cases[i].by_env) p.places.env_core_path = core.string();
        EXPECT_EQ(located(p.places, core_path), canonical_text(core));
        // Every later place holding a core too changes nothing.
        for (std::size_t j = i + 1; j < cases.size(); ++j) {
            fs::path later = cases[j].put(p);
            if (cases[j].by_env && !p.places.env_core_path) p.places.env_core_path = later.string();
        }
        EXPECT_EQ(located(p.places, core_path), canonical_text(core));
    }
}

TEST(LocateCore, JudgesTheNameOfTheResolvedFile) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"velcor", true},     {"VELCOR", true},   {"velcor-x86_64", true}, {"Velcor-nightly.exe", true},
        {"velcor.bin", true}, {"velcor2", false}, {"myvelcor", false},     {"core", false},
        {"velcor_1", false},  {"velcor-", true},  {"velcorx.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Places p;
        fs::path core = velcor_double::place(p.root.path() / "named", c.name);
        const std::string expected = c.accepted ? canonical_text(core) : std::string(kCoreNotFound);
        EXPECT_EQ(located(p.places, core.string()), expected) << "named by corePath";
        p.places.env_core_path = core.string();
        EXPECT_EQ(located(p.places, std::nullopt), expected) << "named by the environment";
    }
}

TEST(LocateCore, FollowsLinksAndSkipsWhatIsNoFile) {
    Places p;
    // A link named velcor is judged by what it resolves to.
    fs::path other = velcor_double::place(p.root.path() / "elsewhere", "core");
    fs::create_symlink(other, p.places.resource_dir / "velcor");
    EXPECT_EQ(located(p.places, std::nullopt), kCoreNotFound);
    fs::path nightly = velcor_double::place(p.root.path() / "elsewhere", "velcor-nightly");
    fs::create_directories(p.places.resource_dir / "binaries");
    fs::create_symlink(nightly, p.places.resource_dir / "binaries" / "velcor");
    EXPECT_EQ(located(p.places, std::nullopt), canonical_text(nightly));

    // A folder named velcor and a dangling link are skipped for the next place.
    Places q;
    fs::create_directories(q.places.resource_dir / "velcor");
    fs::create_directories(q.places.resource_dir / "binaries");
    fs::create_symlink(q.root.path() / "gone", q.places.resource_dir / "binaries" / "velcor");
    fs::path core = velcor_double::place(q.places.working_dir);
    EXPECT_EQ(located(q.places, std::nullopt), canonical_text(core));
}

TEST(LocateCore, TrimsTheProfilePathButNotTheEnvironmentOne) {
    Places p;
    fs::path core = velcor_double::place(p.root.path() / "mine");
    EXPECT_EQ(located(p.places, "  " + core.string() + "\t\n"), canonical_text(core));
    EXPECT_EQ(located(p.places, "   "), kCoreNotFound);

    p.places.env_core_path = " " + core.string() + " ";
    EXPECT_EQ(located(p.places, std::nullopt), kCoreNotFound);
    // Text that is not UTF-8 is no name at all; the next place is tried.
    p.places.env_core_path = core.string() + "\xff";
    fs::path beside = velcor_double::place(p.places.resource_dir);
    EXPECT_EQ(located(p.places, std::nullopt), canonical_text(beside));
}

TEST(LocateCore, LooksInTheApplicationsResourceFolderAndTheEnvironment) {
    testing_support::FakeApp app;
    ::unsetenv("CORBELLANE_CORE_PATH");
    auto none = core_supervisor::locate_core(app, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), kCoreNotFound);

    fs::path env_core = velcor_double::place(app.root() / "env");
    ::setenv("CORBELLANE_CORE_PATH", env_core.c_str(), 1);
    EXPECT_EQ(core_supervisor::locate_core(app, std::nullopt).value(), fs::canonical(env_core));
    ::unsetenv("CORBELLANE_CORE_PATH");

    fs::path beside = velcor_double::place(app.paths().resource_dir / "binaries");
    EXPECT_EQ(core_supervisor::locate_core(app, std::nullopt).value(), fs::canonical(beside));
}

// ---------------------------------------------------------------- version check

namespace {

struct VersionCheck : ::testing::Test {
    testing_support::FakeApp app{1.0};
    velcor_double::Session session{app.root() / "double"};
    fs::path core = velcor_double::place(app.root() / "core");

    void TearDown() override {
        EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_pids().empty(); }))
            << "a core process was left behind";
    }
};

} // namespace

TEST_F(VersionCheck, AnswersTheVersionLineOrSaysWhatIsWrong) {
    struct Case {
        const char* what;
        std::string script; // the [version] section
        std::string answer; // the version, or the error text
    };
    const std::string not_core = "the selected executable is not an Velcor core";
    const std::vector<Case> cases = {
        {"a core", "out velcor 2.3.0", "velcor 2.3.0"},
        {"blank lines around", "out\nout   \nout Velcor 2.4.1-beta (build 7)\nout\nout-raw \t",
         "Velcor 2.4.1-beta (build 7)"},
        {"exit code 2", "out velcor 2.3.0\nexit 2", "Velcor version check failed with exit code: 2"},
        {"killed by a signal", "out velcor 2.3.0\nsignal 9", "Velcor version check failed with signal: 9 (SIGKILL)"},
        {"no output", "exit 0", not_core},
        {"the name alone", "out velcor", not_core},
        {"the name and a hyphen", "out velcor-nightly 2.3", not_core},
        {"another program", "out usage: tool [options]", not_core},
        {"output on standard error only", "err velcor 2.3.0", not_core},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session.set_script("[version]\n" + c.script + "\n");
        auto r = core_supervisor::check_core_version(app, core);
        EXPECT_EQ(r ? *r : r.error(), c.answer);
    }
}

TEST_F(VersionCheck, JudgesOnlyTheFirst64KiB) {
    session.set_script("[version]\nout-raw velcor 9.9 build\nfill-out 200000\n");
    auto r = core_supervisor::check_core_version(app, core);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), core_supervisor::kCoreOutputLimit);
    EXPECT_EQ(r->substr(0, 12), "velcor 9.9 b");

    session.set_script("[version]\nfill-out 70000\nout velcor 9.9\n");
    auto junk = core_supervisor::check_core_version(app, core);
    ASSERT_FALSE(junk.ok());
    EXPECT_EQ(junk.error(), "the selected executable is not an Velcor core");
}

TEST_F(VersionCheck, EndsACoreThatHangsBeforeOrAfterItsOutput) {
    app.mutable_timings().core_version_deadline = std::chrono::milliseconds(300);
    app.mutable_timings().core_exit_after_output = std::chrono::milliseconds(300);
    for (const char* script : {"[version]\nhang\n", "[version]\nout velcor 2.3.0\nhang\n",
                               "[version]\nout velcor 2.3.0\nclose-out\nhang\n"}) {
        SCOPED_TRACE(script);
        session.set_script(script);
        auto r = core_supervisor::check_core_version(app, core);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Velcor version check timed out");
        EXPECT_TRUE(testing_support::child_pids().empty()) << "the hanging core was not ended and reaped";
    }
}

TEST_F(VersionCheck, RunsTheCoreWithoutItsLogFilterAndSaysWhenItCannotStart) {
    ::setenv("VELCOR_LOG", "trace", 1);
    ::setenv("VELCOR_ECH", "auto", 1);
    ASSERT_TRUE(core_supervisor::check_core_version(app, core).ok());
    ::unsetenv("VELCOR_LOG");
    ::unsetenv("VELCOR_ECH");
    auto runs = session.records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], app::Json::array({"--version"}));
    EXPECT_FALSE(runs[0]["env"].contains("VELCOR_LOG"));
    EXPECT_EQ(runs[0]["env"]["VELCOR_ECH"], "auto") << "the TLS variables are left alone here";

    fs::path plain = app.root() / "plain" / "velcor";
    write_file(plain, "not a program\n");
    auto r = core_supervisor::check_core_version(app, plain);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("cannot run Velcor core: ", 0), 0u) << r.error();
}

TEST_F(VersionCheck, DescribesTheCoreForThePage) {
    CoreProfile profile;
    profile.corePath = core.string();
    CoreInfo ready = core_supervisor::describe_core(app, profile);
    EXPECT_TRUE(ready.available);
    EXPECT_EQ(ready.path, canonical_text(core));
    EXPECT_EQ(ready.version, "velcor 2.3.0");
    EXPECT_EQ(ready.message, "velcor 2.3.0 is ready");

    session.set_script("[version]\nout velcor 2.3.0\nexit 3\n");
    CoreInfo failed = core_supervisor::describe_core(app, profile);
    EXPECT_FALSE(failed.available);
    EXPECT_EQ(failed.path, canonical_text(core));
    EXPECT_EQ(failed.version, std::nullopt);
    EXPECT_EQ(failed.message, "Velcor version check failed with exit code: 3");

    profile.corePath = (app.root() / "nowhere" / "velcor").string();
    ::unsetenv("CORBELLANE_CORE_PATH");
    CoreInfo missing = core_supervisor::describe_core(app, profile);
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.path, std::nullopt);
    EXPECT_EQ(missing.message, kCoreNotFound);

    // A chain without the core is ready without looking for one.
    const std::size_t runs = session.records().size();
    profile.carriers = CarrierChain{CarrierKind::tor, std::nullopt};
    CoreInfo tor = core_supervisor::describe_core(app, profile);
    EXPECT_TRUE(tor.available);
    EXPECT_EQ(tor.path, std::nullopt);
    EXPECT_EQ(tor.message, "Tor does not use the Velcor engine");
    profile.carriers = CarrierChain{CarrierKind::psiphon, CarrierKind::velcor};
    EXPECT_EQ(core_supervisor::describe_core(app, profile).message, kCoreNotFound)
        << "a chain through the core looks for it";
    EXPECT_EQ(session.records().size(), runs);
}
