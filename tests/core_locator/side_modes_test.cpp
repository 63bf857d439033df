// The core's side modes through their commands: identity backup and restore
// with scripted dialogs, the endpoint scan and test, and the saved report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "commands/dispatcher.hpp"
#include "core_locator/children.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "support/fake_app.hpp"

namespace fs = std::filesystem;
using commands::Answer;
using commands::Json;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// real contents without throwing.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Drives the commands through a real Dispatcher, with the double as the core and the dialogs
// answered from a queue. app is declared first because the session, the dispatcher and config are
// all built from it.
struct SideModes : ::testing::Test {
    testing_support::FakeApp app{1.0};
    velcor_double::Session session{app.root() / "double"};
    commands::AppStates states = commands::create_states();
    std::unique_ptr<commands::Dispatcher> d = std::make_unique<commands::Dispatcher>(app, states);
    fs::path config = app.paths().app_dir / "identity" / "velcor.toml";

    SideModes() {
        ::unsetenv("CORBELLANE_CORE_PATH");
        // The profiles used here name no core and the environment variable is cleared, so the copy
        // in the resource folder is the one that gets found.
        velcor_double::place(app.paths().resource_dir);
        commands::register_commands(*d);
    }
    ~SideModes() override {
        // Whatever a test left running is stopped first, then the dispatcher goes while app and
        // states still exist. Only after that are the children counted.
        commands::stop_everything(states);
        d.reset();
        EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_pids().empty(); }))
            << "a core process was left behind";
    }

    // Starts a call; its answer comes through the future.
    std::future<Answer> start(const std::string& cmd, Json args) {
        // A promise cannot be copied, but a shared pointer to it can, so the callback may be
        // copied and may outlive this function. The callback must run just once, as a second
        // set_value throws.
        auto p = std::make_shared<std::promise<Answer>>();
        auto f = p->get_future();
        d->invoke(cmd, std::move(args), [p](const Answer& a) { p->set_value(a); });
        return f;
    }
    // "ok:" and the value, or "error:" and the text.
    std::string call(const std::string& cmd, Json args) {
        // Blocks until the command answers, so a test that needs a call to stay open uses start
        // instead.
        Answer a = start(cmd, std::move(args)).get();
        return a ? "ok:" + a.value().dump() : "error:" + a.error();
    }
    // The recorded starts of the double in one mode, in the order of the session's records, so
    // index 0 is the earliest.
    std::vector<Json> runs(const std::string& mode) {
        std::vector<Json> out;
        for (auto& r : session.records())
            if (r["mode"] == mode) out.push_back(r);
        return out;
    }
};

const Json kProfile = {{"profile", Json::object()}};

} // namespace

TEST_F(SideModes, BacksUpTheIdentityWhereTheDialogSays) {
    // Short for the case that hangs, yet long enough that an engine started
    // on a loaded machine answers within it.
    app.mutable_timings().identity_run_deadline = std::chrono::milliseconds(2000);
    fs::create_directories(config.parent_path());
    // The built-in export hands back what this file holds, which is why the saved backup is
    // compared with the same line below.
    std::ofstream(config) << "device = \"mine\"\n";
    const fs::path target = app.root() / "saved" / "backup.toml";
    fs::create_directories(target.parent_path());
    struct Case {
        const char* what;
        std::string script; // the [export-identity] section, empty for the built-in one
        // An empty optional stands for a dialog the user closed without choosing.
        std::optional<fs::path> answer;
        std::string expected;
    };
    // The order matters: "saved" comes early, so the later failures have a good backup at the
    // target that they must leave alone. The refusal "other:  no identity yet \nregister first"
    // must come out as "no identity yet", without the kind before the colon, the padding or the
    // second line. The hanging case ends at the two-second deadline set above, while its message
    // is a fixed text. The last case asks for a path below a regular file, which the system
    // refuses as not a directory.
    const std::vector<Case> cases = {
        {"cancelled", "", std::nullopt, R"(ok:"cancelled")"},
        {"saved", "", target, R"(ok:"saved")"},
        {"refused", R"(out {"ok":false,"error":"other:  no identity yet \nregister first"})", target,
         "error:no identity yet"},
        {"refused without a reason", R"(out {"ok":"true","payload":"x"})", target, "error:the engine refused"},
        {"no payload", "out INFO exporting\nout {\"ok\":true}", target, "error:the engine's answer held no identity"},
        {"no answer", "out INFO exporting", target, "error:the engine did not answer"},
        {"unreadable", "out {ok}", target, "error:the engine's answer was not readable"},
        {"hangs", "hang", target, "error:the engine did not answer within 60 seconds and was stopped"},
        {"unwritable target", "", target / "inside-a-file.toml", "error:cannot write the backup: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty script also clears the one of the case before, which brings the double's
        // built-in export back.
        session.set_script(c.script.empty() ? "" : "[export-identity]\n" + c.script + "\n");
        // Only the built-in export reaches the dialog; the others fail before it.
        const bool dialog = c.script.empty();
        // The list of dialogs grows over the whole loop, so each case is judged by the difference.
        const std::size_t shown = app.dialogs_shown().size();
        if (dialog) app.queue_dialog_answer(c.answer);
        EXPECT_EQ(call("backup_identity", kProfile), c.expected);
        EXPECT_EQ(app.dialogs_shown().size(), shown + (dialog ? 1 : 0));
        EXPECT_TRUE(testing_support::child_pids().empty());
        if (c.expected == R"(ok:"saved")") {
            EXPECT_EQ(read_text(target), "device = \"mine\"\n");
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            // The mask drops the file type bits and leaves the permissions: reading and writing
            // for the owner, nothing for others.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup is a secret";
        } else if (c.answer) {
            // A failure never leaves a stump in place of the earlier backup.
            fs::path t = *c.answer;
            // For the path below a regular file, exists() is false and the first half holds. For
            // the others the target must still have the line saved by the second case.
            EXPECT_TRUE(!fs::exists(t) || read_text(t) == "device = \"mine\"\n");
        }
    }
    auto dialogs = app.dialogs_shown();
    ASSERT_FALSE(dialogs.empty());
    EXPECT_EQ(dialogs[0].proposed_name, "corbellane-identity.toml");
    EXPECT_EQ(dialogs[0].filter_pattern, "*.toml");
    auto exports = runs("export-identity");
    ASSERT_FALSE(exports.empty());
    // The first record belongs to the cancelled case: the export runs before the dialog is shown,
    // so even a cancelled backup has started the core once.
    EXPECT_EQ(exports[0]["args"], Json::array({"--export-identity", "--config", config.string()}));
    EXPECT_EQ(exports[0]["cwd"], app.paths().app_dir.string());
}

TEST_F(SideModes, RestoresTheIdentityOnlyWhileDisconnected) {
    const fs::path backup = app.root() / "backup.toml";
    std::ofstream(backup) << "device = \"restored\"\n";
    app.queue_dialog_answer(std::nullopt);
    EXPECT_EQ(call("restore_identity", kProfile), R"(ok:"cancelled")");
    // Here the dialog comes first, the reverse of the backup, so a cancel means that no core was
    // started.
    EXPECT_TRUE(runs("import-identity").empty());

    app.queue_dialog_answer(backup);
    EXPECT_EQ(call("restore_identity", kProfile), R"(ok:"restored")");
    EXPECT_EQ(read_text(config), "device = \"restored\"\n");
    auto imports = runs("import-identity");
    // Just one import after two calls, since the cancelled call added none.
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0]["args"], Json::array({"--import-identity", backup.string(), "--config", config.string()}));
    bool logged = false;
    // Searches all entries, because the supervisor's log may hold other messages around this one.
    for (const auto& e : states.supervisor->log().entries())
        logged = logged || e.message == "restored the identity from a backup";
    EXPECT_TRUE(logged);

    session.set_script("[import-identity]\nout {\"ok\":false,\"error\":\"other: the file is not an identity\"}\n");
    app.queue_dialog_answer(backup);
    // As with the export, the kind before the colon is dropped from the core's reason.
    EXPECT_EQ(call("restore_identity", kProfile), "error:the file is not an identity");
}

// On a new machine neither the application folder (the core's working
// folder) nor the identity folder is there yet.
TEST_F(SideModes, RestoresTheIdentityOnAFreshHome) {
    // Takes the identity folder with it, since config lies below app_dir. The restore has to
    // create both again before the core can run and write there.
    fs::remove_all(app.paths().app_dir);
    const fs::path backup = app.root() / "backup.toml";
    std::ofstream(backup) << "device = \"restored\"\n";
    app.queue_dialog_answer(backup);
    EXPECT_EQ(call("restore_identity", kProfile), R"(ok:"restored")");
    EXPECT_EQ(read_text(config), "device = \"restored\"\n");
    // The new identity folder must be open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(config.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST_F(SideModes, ScansOverTheProfilesTransportThenTheOther) {
    EXPECT_EQ(
        call("scan_endpoints", {{"profile", Json::object()}, {"limit", 2}}),
        R"(ok:{"candidates":[{"peer":"162.159.198.1:443","rttMs":40},{"peer":"162.159.198.2:443","rttMs":55}],"transport":"h2","fellBack":false})");
    auto first = runs("scan");
    // The first transport found candidates, so there was no second run and fellBack is false.
    ASSERT_EQ(first.size(), 1u);
    const auto& args = first[0]["args"];
    EXPECT_EQ(args[0], "--masque");
    EXPECT_NE(std::find(args.begin(), args.end(), "--h2"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--bind"), args.end()) << "a scan passes no listener";

    // The numbered sections answer successive scans under this script. One scan has already been
    // recorded, yet "#1" must serve the next one: it finds nothing over h3, which sends the scan
    // on to h2.
    session.set_script(
        "[scan #1]\nerr WARN nothing over h3\nout {\"ok\":true,\"results\":[]}\n"
        "[scan #2]\nout "
        "{\"ok\":true,\"results\":[{\"peer\":\"1.2.3.4:443\",\"rttMs\":2.5},{\"peer\":\"5.6.7.8:443\",\"rttMs\":9},"
        "{\"peer\":7,\"rttMs\":1},{\"peer\":\"9.9.9.9:443\",\"rttMs\":-1}]}\n");
    EXPECT_EQ(call("scan_endpoints", {{"profile", {{"masqueTransport", "h3"}}}, {"limit", 0}}),
              R"(ok:{"candidates":[{"peer":"5.6.7.8:443","rttMs":9}],"transport":"h2","fellBack":true})");
    auto all = runs("scan");
    // One run from the first call and two from this one, so indexes 1 and 2 are the new runs.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["args"].dump().find("\"--h2\""), std::string::npos) << "h3 first";
    EXPECT_NE(all[2]["args"].dump().find("\"--h2\""), std::string::npos) << "then h2";
    EXPECT_NE(all[1]["args"].dump().find(R"("--scan-limit","1")"), std::string::npos) << "limit 0 asks for 1";

    // A first answer line that does not parse is worded like every other reader's.
    session.set_script("[scan]\nout {\"ok\": tru\nout {\"ok\":true}\n");
    const auto unreadable = call("scan_endpoints", {{"profile", Json::object()}, {"limit", 2}});
    // The first line has ten characters, from the brace to "tru", so the parser gives up at column
    // 11, where the line ends. The valid object on the next line does not rescue the answer.
    EXPECT_EQ(
        unreadable.rfind("error:the core gave an unreadable answer: parse error at line 1, column 11: syntax error", 0),
        0u)
        << unreadable;
    // The JSON library puts a tag such as "[json.exception...]" before its messages, and the user
    // must not see it.
    EXPECT_EQ(unreadable.find("[json."), std::string::npos) << unreadable;

    session.set_script("[scan]\nout {\"ok\":false,\"error\":\"no network\"}\n");
    EXPECT_EQ(call("scan_endpoints", {{"profile", Json::object()}, {"limit", 200}}), "error:no network");
    // A limit of 200 is cut to 64, as 0 was raised to 1 above. back() is the run just made.
    EXPECT_NE(runs("scan").back()["args"].dump().find(R"("--scan-limit","64")"), std::string::npos);
}

TEST_F(SideModes, OneScanAtATimeAndACancelEndsIt) {
    const fs::path started = app.root() / "scan-started";
    // The touched file tells the test that the core is really running; the hang then keeps the
    // scan open until it is cancelled.
    session.set_script("[scan]\ntouch " + started.string() + "\nhang\n");
    auto first = start("scan_endpoints", {{"profile", Json::object()}, {"limit", 16}});
    // Without this wait the second call could arrive before the first scan has started its core.
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(started); }));

    EXPECT_EQ(call("scan_endpoints", {{"profile", Json::object()}, {"limit", 16}}), "error:a scan is already running");
    EXPECT_EQ(testing_support::child_pids().size(), 1u) << "only the first scan's core runs";
    // A wait of zero only looks: timeout means that the answer has not come yet.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the first scan goes on";

    // Answers true because there was a scan to cancel. The same call at the end finds none and
    // answers false.
    EXPECT_EQ(call("cancel_scan", Json::object()), "ok:true");
    // Bounded, so that a cancel without effect fails here instead of blocking in get().
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Answer a = first.get();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "the scan was cancelled");
    EXPECT_EQ(a.error_kind(), platform::ErrorKind::scan_cancelled) << "the page tells a cancel by its kind";
    EXPECT_EQ(call("cancel_scan", Json::object()), "ok:false");
}

TEST_F(SideModes, TestsOnlyAnEndpointThatIsAnAddressAndAPort) {
    const std::string refused =
        "error:the endpoint must be an IP address and a port, such as 162.159.198.1:443 or [2606:4700:103::1]:443";
    // One reason for each entry: text after a valid address, a host name, no port after the
    // brackets, nothing at all, no port, an option in place of an address, a port above 65535, and
    // an IPv6 address without brackets. The first and the sixth would otherwise put extra options
    // on the core's command line.
    for (std::string endpoint : {"1.2.3.4:80 --flag", "host:443", "[::1]", "", "1.2.3.4", "--config=/etc/passwd",
                                 "1.2.3.4:99999", "::1:443"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(call("test_endpoint", {{"profile", Json::object()}, {"endpoint", endpoint}}), refused);
    }
    EXPECT_TRUE(session.records().empty()) << "a refused endpoint never reaches a core";

    // The space and the tab around the endpoint are trimmed, and the core gets the bare address,
    // as the recorded argument below shows.
    EXPECT_EQ(call("test_endpoint", {{"profile", Json::object()}, {"endpoint", " [2606:4700::1]:443\t"}}),
              R"(ok:{"peer":"[2606:4700::1]:443","rttMs":37})");
    auto probes = runs("test-endpoint");
    ASSERT_EQ(probes.size(), 1u);
    const auto& args = probes[0]["args"];
    auto at = std::find(args.begin(), args.end(), "--test-endpoint");
    // Must hold before the next line reads the element after the option.
    ASSERT_NE(at, args.end());
    EXPECT_EQ(*(at + 1), "[2606:4700::1]:443");

    // A success that leaves out the peer counts as unreadable.
    session.set_script("[test-endpoint]\nout {\"ok\":true,\"rttMs\":5}\n");
    EXPECT_EQ(call("test_endpoint", {{"profile", Json::object()}, {"endpoint", "1.2.3.4:443"}}),
              "error:the core gave an unreadable answer");
}

TEST_F(SideModes, RefusesSideRunsWhileConnected) {
    // Port 0 lets the system pick a free port, so the test does not collide with a listener
    // already on the machine.
    Json profile = {{"socksAddress", "127.0.0.1:0"}};
    ASSERT_EQ(call("start_core", {{"profile", profile}}).rfind("ok:", 0), 0u);
    // An accepted start does not yet mean connected, so the state is polled before the refusals
    // are tried.
    ASSERT_TRUE(testing_support::eventually([&] { return states.supervisor->status().state == "connected"; }));
    EXPECT_EQ(call("scan_endpoints", {{"profile", profile}, {"limit", 4}}),
              "error:Disconnect before scanning for endpoints");
    EXPECT_EQ(call("test_endpoint", {{"profile", profile}, {"endpoint", "1.2.3.4:443"}}),
              "error:Disconnect before testing an endpoint");
    const std::size_t shown = app.dialogs_shown().size();
    // The connection is checked before the dialog opens, so the user is not asked for a file that
    // could not be used. No answer is queued for this call.
    EXPECT_EQ(call("restore_identity", {{"profile", profile}}), "error:Disconnect before importing an identity");
    EXPECT_EQ(app.dialogs_shown().size(), shown) << "no dialog while connected";
    // The refusals come before any side run: none of the three modes was ever started.
    EXPECT_TRUE(runs("scan").empty());
    EXPECT_TRUE(runs("test-endpoint").empty());
    EXPECT_TRUE(runs("import-identity").empty());
}

TEST_F(SideModes, SavesTheReportUnderItsRules) {
    struct Case {
        std::string contents;
        std::string name;
        std::string expected; // "saved" or the error text
    };
    const std::string invalid = "the report file name is invalid";
    const std::string text = "Corbellane 1.10.3 report\n";
    // The contents are checked before the name, so an empty report with a bad path is called
    // empty. The size limit is inclusive: 1048576 bytes pass and one more fails. So is the name's:
    // 124 letters and ".txt" make 128 characters and pass, 129 do not. Spaces around a name are
    // trimmed, but one inside is refused, as are a leading dot, a slash and letters outside ASCII.
    // The ending must be ".txt" in small letters and must come last.
    const std::vector<Case> cases = {
        {text, "  report-2026_01.v2.txt ", "saved"},
        {" \n\t ", "report.txt", "the report is empty"},
        {"", "../../escape", "the report is empty"},
        {std::string(1048576, 'r'), "big.txt", "saved"},
        {std::string(1048576, 'r') + " ", "big.txt", "the report is too large to save"},
        {text, std::string(124, 'a') + ".txt", "saved"},
        {text, std::string(125, 'a') + ".txt", invalid},
        {text, "   ", invalid},
        {text, "report.TXT", "reports are saved as .txt"},
        {text, "report.txt.bak", "reports are saved as .txt"},
        {text, ".hidden.txt", invalid},
        {text, "my report.txt", invalid},
        {text, "r\xc3\xa9sum\xc3\xa9.txt", invalid},
        {text, "../escape.txt", invalid},
        {text, "sub/escape.txt", invalid},
        {text, "..txt", invalid},
        {text, "/etc/escape.txt", invalid},
    };
    const fs::path reports = app.paths().app_dir / "reports";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = call("save_report", {{"contents", c.contents}, {"filename", c.name}});
        if (c.expected != "saved") {
            EXPECT_EQ(answer, "error:" + c.expected);
            continue;
        }
        // Trims the name as the command is expected to, so that the path can be worked out; only
        // the first case has spaces to lose.
        std::string name(c.name);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        // call() dumps the value, so the path is expected as a quoted JSON string.
        EXPECT_EQ(answer, "ok:" + Json((reports / name).string()).dump());
        EXPECT_EQ(read_text(reports / name), c.contents);
        // What the user did and where is theirs alone.
        EXPECT_EQ(fs::status(reports / name).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write);
        // The folder is limited to its owner as well, so others cannot even list the names of the
        // reports.
        EXPECT_EQ(fs::status(reports).permissions() & fs::perms::mask, fs::perms::owner_all);
    }
    // Only the files the valid cases named exist, all inside the reports folder.
    std::size_t files = 0;
    // Walks the whole test root and not just the reports folder, so a file that climbed out
    // through "../" would turn up here.
    for (const auto& e : fs::recursive_directory_iterator(app.root())) {
        if (e.is_regular_file() && e.path().extension() == ".txt") {
            EXPECT_EQ(e.path().parent_path(), reports) << e.path();
            ++files;
        }
    }
    // The three valid names: the one with the date, big.txt and the one of 128 characters.
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(call("save_report", {{"contents", "second"}, {"filename", "big.txt"}}).rfind("ok:", 0), 0u);
    // The earlier big.txt held 1048576 bytes. Equality with the short text shows that the file is
    // replaced and that nothing of the old contents remains after it.
    EXPECT_EQ(read_text(reports / "big.txt"), "second");
    // A number is not turned into text: the call fails and names the argument at fault.
    EXPECT_EQ(call("save_report", {{"contents", 5}, {"filename", "x.txt"}}).rfind("error:invalid args `contents`", 0),
              0u);
}
