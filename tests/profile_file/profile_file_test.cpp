/*
 * Pins down how the stored profile is loaded and saved, and how the secret inside it is protected.
 * Each profile test builds its own FakeApp, plants a file or calls save_profile, then looks at
 * both the returned result and the bytes left on disk. Loading either yields a CoreProfile,
 * upgraded in memory, or refuses with one sentence and moves the file to a copy beside it. Saving
 * must leave the earlier file as it was when it refuses or fails. The last test works below the
 * profile, on protect_secret and unprotect_secret with key files of its own.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/data_protection.hpp"
#include "profile/profile_file.hpp"
#include "support/fake_app.hpp"
#include "support/hostile_files.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeApp;

// Reads in binary, so comparisons are byte for byte. A file that cannot be opened gives an empty
// string, which then fails the comparison in the caller instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path stored_file(const FakeApp& app) { return app.paths().app_dir / "profiles" / "default.json"; }
// Name of the first copy set aside. While it is taken, the next damaged profile goes to
// default.damaged-2.json.
fs::path damaged_copy(const FakeApp& app) { return app.paths().app_dir / "profiles" / "default.damaged.json"; }

// Makes the folder first, because a new FakeApp has no profiles folder. The stream is a temporary,
// so it is flushed and closed by the end of the statement, before a load can look at the file.
void store(const FakeApp& app, const std::string& text) {
    fs::create_directories(stored_file(app).parent_path());
    std::ofstream(stored_file(app), std::ios::binary) << text;
}

// A default-constructed check for saves that leave tlsCiphers and tlsGroups alone, the settings
// for which ARefusedSaveWritesNothing expects the check to be asked.
const OptionCheck kNoCheck;

// Declared early because the lost-key test uses it ahead of its definition.
CoreProfile with_secrets();

TEST(ProfileFile, WithoutAFileLoadsTheBuiltInProfileAndCreatesNothing) {
    FakeApp app;
    auto p = load_profile(app);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, CoreProfile{});
    // The comparison above holds whatever the built-in name is; this fixes the text itself.
    EXPECT_EQ(p->name, "Adaptive \u00b7 Iran");
    // Even the folder must not appear: a load without a file leaves no trace on disk.
    EXPECT_FALSE(fs::exists(app.paths().app_dir / "profiles"));
}

// Stored texts and what loading makes of them: upgrades of older files,
// defaults for missing keys, and the refusals. Loading never rewrites the file.
TEST(ProfileFile, LoadUpgradesOlderFilesAndRefusesBadOnes) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const CoreProfile&)> check; // null: must fail
        // Compared only for refusals, and only as a beginning, since the path of the copy set
        // aside ends the message.
        std::string error_prefix;
    };
    // Several cases stand in pairs around a boundary. A keepalive of 5 loads as 25, while 6 and 0
    // stay as stored, and 5.0 is refused for not being a whole number in the text. The columns
    // count from 1 to the first character of the number: in {"keepaliveSecs": 1e999} the key with
    // its quotes fills columns 2 to 16, the colon is 17, the space 18, and the number starts at
    // 19.
    const std::vector<Case> cases = {
        {"empty object", "{}", [](const CoreProfile& p) { EXPECT_EQ(p, CoreProfile{}); }, ""},
        {"peer alone", R"({"peer": "162.159.192.1:443"})",
         [](const CoreProfile& p) { EXPECT_EQ(p.endpointMode, "custom-only"); }, ""},
        {"peer with a mode", R"({"peer": "162.159.192.1:443", "endpointMode": "automatic"})",
         [](const CoreProfile& p) { EXPECT_EQ(p.endpointMode, "automatic"); }, ""},
        {"blank peer", R"({"peer": "   "})", [](const CoreProfile& p) { EXPECT_EQ(p.endpointMode, "automatic"); }, ""},
        {"single carrier", R"({"carrier": "tor"})",
         [](const CoreProfile& p) {
             // The older single key fills the first place and leaves the second empty, so the
             // profile does not gain a second hop.
             EXPECT_EQ(p.carriers.first, CarrierKind::tor);
             EXPECT_EQ(p.carriers.second, std::nullopt);
         },
         ""},
        {"carriers win over carrier", R"({"carrier": "tor", "carriers": {"first": "psiphon", "second": null}})",
         [](const CoreProfile& p) { EXPECT_EQ(p.carriers.first, CarrierKind::psiphon); }, ""},
        {"old carrier of a wrong type", R"({"carrier": 7})", nullptr, "profile is invalid: "},
        {"keepalive 5", R"({"keepaliveSecs": 5})", [](const CoreProfile& p) { EXPECT_EQ(p.keepaliveSecs, 25); }, ""},
        {"keepalive 6", R"({"keepaliveSecs": 6})", [](const CoreProfile& p) { EXPECT_EQ(p.keepaliveSecs, 6); }, ""},
        {"keepalive 0", R"({"keepaliveSecs": 0})", [](const CoreProfile& p) { EXPECT_EQ(p.keepaliveSecs, 0); }, ""},
        {"keepalive 5.0", R"({"keepaliveSecs": 5.0})", nullptr, "profile is invalid: "},
        {"unknown keys are ignored", R"({"futureSetting": [1, 2], "name": "Mine"})",
         [](const CoreProfile& p) { EXPECT_EQ(p.name, "Mine"); }, ""},
        {"older plain LAN password",
         R"({"lanShare": {"enabled": false, "port": 1080, "username": "u", "password": "old-plain"}})",
         [](const CoreProfile& p) { EXPECT_EQ(p.lanShare.password, "old-plain"); }, ""},
        {"older plain LAN password that begins as a protected one does",
         R"({"lanShare": {"enabled": false, "port": 1080, "username": "u", "password": "dp1:AAAA"}})",
         [](const CoreProfile& p) { EXPECT_EQ(p.lanShare.password, "dp1:AAAA"); }, ""},
        {"damaged protected password: only the password is lost",
         R"({"name": "Mine", "lanShare": {"enabled": false, "port": 1080, "username": "u", "password": "dp1:)" +
             std::string(38, 'A') + R"(=="}})",
         [](const CoreProfile& p) {
             // Unlike dp1:AAAA above, which comes back as plain text, this longer text counts as
             // protected. It cannot be opened, yet the load still succeeds and keeps the
             // neighbouring fields.
             EXPECT_EQ(p.name, "Mine");
             EXPECT_EQ(p.lanShare.username, "u");
             EXPECT_EQ(p.lanShare.password, "");
         },
         ""},
        {"a number past a double", R"({"keepaliveSecs": 1e999})", nullptr,
         "profile is invalid: it holds a number too large to read at line 1, column 19; it is kept as "},
        {"a negative number past a double", "{\n  \"name\": \"x\",\n  \"mtu\": -1e999\n}", nullptr,
         "profile is invalid: it holds a number too large to read at line 3, column 10; it is kept as "},
        {"the largest double where a whole number goes", R"({"keepaliveSecs": 1e308})", nullptr,
         "profile is invalid: invalid type: floating point `1e+308`, expected u16; it is kept as "},
        {"the largest double under a key the reader does not know", R"({"futureSetting": 1e308})",
         [](const CoreProfile& p) { EXPECT_EQ(p, CoreProfile{}); }, ""},
        {"unsupported protocol", R"({"protocol": "quic"})", nullptr, "unsupported protocol: quic"},
        {"not JSON", "{\"name\": ", nullptr, "profile is invalid: "},
        {"a bare number", "42", nullptr, "profile is invalid: "},
        {"a bare string", "\"profile\"", nullptr, "profile is invalid: "},
        {"a wrong type", R"({"dns": "1.1.1.1"})", nullptr, "profile is invalid: "},
        {"a key twice: the later wins, nested ones too",
         R"({"name": "a", "lanShare": {"port": 1081}, "name": "b", "lanShare": {"enabled": false, "port": 2081, "username": "u", "password": "", "port": 2082}})",
         [](const CoreProfile& p) {
             // Of the ports 1081, 2081 and 2082 the last one wins: the second lanShare replaces
             // the first, and inside it the later port replaces the earlier.
             EXPECT_EQ(p.name, "b");
             EXPECT_EQ(p.lanShare.port, 2082);
         },
         ""},
    };
    for (const auto& c : cases) {
        // A new app for each case, so that a copy set aside by one case does not push the next one
        // to the -2 name.
        FakeApp app;
        store(app, c.text);
        auto p = load_profile(app);
        if (c.check) {
            ASSERT_TRUE(p.ok()) << c.name << ": " << p.error();
            c.check(*p);
            // Upgrades happen in memory only. The older text stays on disk byte for byte until
            // something saves.
            EXPECT_EQ(read_file(stored_file(app)), c.text) << c.name;
        } else {
            // Refused, and set aside so that the next save cannot write over it.
            ASSERT_FALSE(p.ok()) << c.name;
            // rfind with position 0 can match only at the start, so this is a "begins with" test.
            EXPECT_EQ(p.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << p.error();
            // Compares the tail of the message with the full path. This holds for an unsupported
            // protocol too, although the file was readable JSON.
            EXPECT_EQ(p.error().substr(p.error().size() - damaged_copy(app).string().size()),
                      damaged_copy(app).string())
                << p.error();
            // Moved, not copied: the original name must be free afterwards.
            EXPECT_FALSE(fs::exists(stored_file(app))) << c.name;
            EXPECT_EQ(read_file(damaged_copy(app)), c.text) << c.name;
        }
    }
}

// A profile that does not load goes aside once; the sentence is the
// program's own (never the bytes the parser stopped at) and says where the
// copy is; then the defaults load, and a save leaves the copy alone.
TEST(ProfileFile, ADamagedProfileIsKeptAsideAndSaidOnce) {
    FakeApp app;
    const std::string damaged = "{\n  \"name\": \"Mine\",\n  \"peer\": nul\xff\xfe\x01,\n}";
    store(app, damaged);
    auto p = load_profile(app);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "profile is invalid: it is not JSON from line 3, column 14 on; it is kept as " +
                             damaged_copy(app).string());
    EXPECT_EQ(read_file(damaged_copy(app)), damaged);

    // The first load moved the file away, so this one finds nothing there and takes the built-in
    // profile.
    auto again = load_profile(app);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, CoreProfile{});
    ASSERT_TRUE(save_profile(app, CoreProfile{}, kNoCheck).ok());
    EXPECT_EQ(read_file(damaged_copy(app)), damaged);
    // A second damaged profile never lands on the first copy.
    store(app, "[1, 2");
    p = load_profile(app);
    ASSERT_FALSE(p.ok());
    const auto second = stored_file(app).parent_path() / "default.damaged-2.json";
    // The text is five characters long and simply stops, so the position named is column 6, one
    // past its end.
    EXPECT_EQ(p.error(),
              "profile is invalid: it is not JSON from line 1, column 6 on; it is kept as " + second.string());
    EXPECT_EQ(read_file(second), "[1, 2");
    EXPECT_EQ(read_file(damaged_copy(app)), damaged);
}

// A FIFO, a link to a device and a huge file in the profile's place answer
// at once with a sentence, and the thing itself is kept, untouched.
TEST(ProfileFile, AProfileThatWouldHoldTheLoadIsRefusedAndKept) {
    for (const auto& hostile : testing_support::hostile_files()) {
        SCOPED_TRACE(hostile.what);
        FakeApp app;
        fs::create_directories(stored_file(app).parent_path());
        hostile.plant(stored_file(app));
        // Noted before the load, because the load moves the thing away. The same kind must turn up
        // under the copy's name, which a copy of its contents as a regular file would not satisfy.
        const auto before = testing_support::kind_at(stored_file(app));
        auto p = load_profile(app);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().rfind(std::string("profile is invalid: ") + hostile.refusal, 0), 0u) << p.error();
        EXPECT_NE(p.error().find("; it is kept as " + damaged_copy(app).string()), std::string::npos) << p.error();
        EXPECT_EQ(testing_support::kind_at(damaged_copy(app)), before);
    }
}

// With the key file lost or damaged the profile still loads: the share's
// password is empty, said once, and the next save with a password works.
TEST(ProfileFile, ALostProtectionKeyCostsOnlyThePassword) {
    struct Case {
        const char* what;
        // Runs after a save has created the key file, and gets that file's path.
        std::function<void(const fs::path&)> spoil;
        // A part of the notice, looked for inside its parentheses.
        std::string reason;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& key) { fs::remove(key); }, "No such file or directory"},
        {"cut short", [](const fs::path& key) { fs::resize_file(key, 7); }, "is damaged"},
        {"a FIFO",
         [](const fs::path& key) {
             // mkfifo fails if the name exists, so the real key has to go first.
             fs::remove(key);
             ::mkfifo(key.c_str(), 0600);
         },
         "is damaged"},
        {"replaced by another",
         [](const fs::path& key) {
             // With the key still there protect_secret would go on using it. Removed, a new key is
             // made, and the stored password no longer matches it.
             fs::remove(key);
             ASSERT_TRUE(platform::protect_secret(key, "other").ok());
         },
         "made by another user or machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeApp app;
        const CoreProfile p = with_secrets();
        // Creates the key file as well as the profile, so it has to come before spoil:
        // resize_file, for one, needs an existing file to cut from 32 bytes to 7.
        ASSERT_TRUE(save_profile(app, p, kNoCheck).ok());
        c.spoil(protection_key_path(app));

        std::vector<std::string> said;
        auto loaded = load_profile(app, [&](const std::string& s) { said.push_back(s); });
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded->lanShare.password, "");
        EXPECT_EQ(loaded->lanShare.username, "guest");
        EXPECT_EQ(loaded->name, p.name);
        // An assertion that stops the test, since said[0] is read right after it.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("the LAN share's password could not be read back (", 0), 0u) << said[0];
        EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("), so it is empty until you set it again"), std::string::npos) << said[0];
        // A lost password is not a refusal, so the profile is not set aside as a damaged one is.
        EXPECT_TRUE(fs::exists(stored_file(app))) << "the profile stays where it is";
        // Said once: the loads after it until the next save say nothing more.
        ASSERT_TRUE(load_profile(app, [&](const std::string& s) { said.push_back(s); }).ok());
        EXPECT_EQ(said.size(), 1u);

        CoreProfile again = *loaded;
        again.lanShare.password = "new-password";
        auto saved = save_profile(app, again, kNoCheck);
        ASSERT_TRUE(saved.ok()) << saved.error();
        // Any notice at all fails the test here: the save has put a usable key and a readable
        // password in place.
        auto reloaded = load_profile(app, [&](const std::string& s) { ADD_FAILURE() << s; });
        ASSERT_TRUE(reloaded.ok()) << reloaded.error();
        EXPECT_EQ(reloaded->lanShare.password, "new-password");
    }
}

// Holds one value for each treatment a save gives: the name, team, client id and user name are
// stored as they are, the client secret and access token are dropped, and the LAN password is
// stored protected.
CoreProfile with_secrets() {
    CoreProfile p;
    p.name = "Home \u00b7 \u0641\u0627\u0631\u0633\u06cc";
    p.team = "my-team";
    p.accessClientId = "client-id";
    p.accessClientSecret = "client-secret-value";
    p.accessToken = "access-token-value";
    p.lanShare.username = "guest";
    p.lanShare.password = "lan-password-value";
    return p;
}

TEST(ProfileFile, SavesWithoutSecretsAndReadsBackThePassword) {
    FakeApp app;
    const CoreProfile p = with_secrets();
    auto saved = save_profile(app, p, kNoCheck);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, p) << "the answer keeps the secrets";

    const std::string text = read_file(stored_file(app));
    // Fixes the layout: two spaces of indent, name as the first key, and no newline after the
    // closing brace.
    EXPECT_EQ(text.rfind("{\n  \"name\": ", 0), 0u) << text.substr(0, 20);
    EXPECT_EQ(text.back(), '}');
    // Dropped secrets keep their keys with null as the value, so they read back as unset.
    EXPECT_NE(text.find("\"accessClientSecret\": null"), std::string::npos);
    EXPECT_NE(text.find("\"accessToken\": null"), std::string::npos);
    EXPECT_NE(text.find("\"accessClientId\": \"client-id\""), std::string::npos);
    EXPECT_NE(text.find("\u0641\u0627\u0631\u0633\u06cc"), std::string::npos) << "non-ASCII is written as UTF-8";
    for (auto secret : {"client-secret-value", "access-token-value", "lan-password-value"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("\"password\": \"dp1:"), std::string::npos);

    const auto key = protection_key_path(app);
    ASSERT_TRUE(fs::exists(key));
    // The key must be readable and writable by its owner and nothing else, compared exactly. For
    // the profile below only the group's and others' bits are checked.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(stored_file(app)).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    auto loaded = load_profile(app);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // What may differ after a round trip is exactly the two dropped secrets; the LAN password must
    // come back in full.
    CoreProfile expected = p;
    expected.accessClientSecret.reset();
    expected.accessToken.reset();
    EXPECT_EQ(*loaded, expected);

    // An empty password stays an empty text.
    CoreProfile open = CoreProfile{};
    ASSERT_TRUE(save_profile(app, open, kNoCheck).ok());
    // An empty password is not sealed: there is no dp1: text in its place.
    EXPECT_NE(read_file(stored_file(app)).find("\"password\": \"\""), std::string::npos);
}

TEST(ProfileFile, ARefusedSaveWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(CoreProfile&)> change;
        // Left at its default, a success, for the validation case, where the check is not expected
        // to be asked.
        platform::Result<void> check_answer;
        bool check_expected;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"validation", [](CoreProfile& p) { p.protocol = "quic"; }, {}, false, "unsupported protocol: quic"},
        {"option check refuses", [](CoreProfile& p) { p.tlsCiphers = "TLS_AES_128_GCM_SHA256"; },
         platform::fail("the core refused the ciphers"), true, "the core refused the ciphers"},
        {"option check for groups", [](CoreProfile& p) { p.tlsGroups = " X25519 "; }, platform::fail("no"), true, "no"},
    };
    for (const auto& c : cases) {
        FakeApp app;
        // An earlier file makes "writes nothing" visible: its text has to survive the refused
        // save.
        store(app, "{\"name\": \"before\"}");
        bool checked = false;
        OptionCheck check = [&](app::AppHandle&, const CoreProfile&) {
            checked = true;
            return c.check_answer;
        };
        CoreProfile p;
        c.change(p);
        auto r = save_profile(app, p, check);
        ASSERT_FALSE(r.ok()) << c.name;
        // The whole message is compared: the check's own words are passed on without a prefix, and
        // a refused save names no copy, unlike a refused load.
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(checked, c.check_expected) << c.name;
        EXPECT_EQ(read_file(stored_file(app)), "{\"name\": \"before\"}") << c.name;
    }

    // Settings that need no check never start the core.
    FakeApp app;
    bool checked = false;
    CoreProfile p;
    p.ech = "OFF";
    p.echDomain = "example.com";
    p.disableGrease = true;
    ASSERT_TRUE(save_profile(app, p, [&](app::AppHandle&, const CoreProfile&) {
                    checked = true;
                    return platform::Result<void>{};
                }).ok());
    // The check would have answered with success, so only this flag shows whether it was asked.
    EXPECT_FALSE(checked);
}

// The disk fills (here: a file-size limit) in the middle of a save.
TEST(ProfileFile, AWriteFailureLeavesTheOldFileWhole) {
    FakeApp app;
    ASSERT_TRUE(save_profile(app, CoreProfile{}, kNoCheck).ok());
    const std::string before = read_file(stored_file(app));
    ASSERT_TRUE(load_profile(app).ok()); // creates nothing further

    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error that save_profile can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so the old one can be restored without privileges. The two
    // texts below come to 500 characters, so the save is sure to pass 256 bytes.
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    CoreProfile bigger;
    bigger.name = std::string(200, 'x');
    bigger.routeBlock = std::string(300, 'y');
    auto r = save_profile(app, bigger, kNoCheck);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are put back before the first assertion on the result: a failed ASSERT
    // returns from the test, and both settings belong to the whole process.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot save profile: File too large");
    EXPECT_EQ(read_file(stored_file(app)), before);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(stored_file(app).parent_path())) names.push_back(e.path().filename());
    // No half-written or temporary file may stay behind in the folder.
    EXPECT_EQ(names, std::vector<std::string>{"default.json"});
}

// What a save writes, the next load reads back: a profile as large as a
// stored one may be saves and loads, one byte more is refused with a
// sentence and writes nothing.
TEST(ProfileFile, ASaveNeverWritesWhatTheLoadWouldRefuse) {
    FakeApp app;
    ASSERT_TRUE(save_profile(app, CoreProfile{}, kNoCheck).ok());
    const std::string before = read_file(stored_file(app));
    constexpr std::size_t kBound = 4 * 1024 * 1024;
    CoreProfile largest;
    // The saved defaults give the size of everything around this text, and each n adds one byte.
    // With defaults of 1,000 bytes it would take 4,193,304 of them to reach the bound of
    // 4,194,304.
    largest.chain.manual = std::string(kBound - before.size(), 'n');
    ASSERT_TRUE(save_profile(app, largest, kNoCheck).ok());
    ASSERT_EQ(fs::file_size(stored_file(app)), kBound);
    auto loaded = load_profile(app);
    ASSERT_TRUE(loaded.ok()) << loaded.error().substr(0, 200);
    EXPECT_EQ(*loaded, largest);

    CoreProfile past = largest;
    past.chain.manual += "n";
    auto refused = save_profile(app, past, kNoCheck);
    ASSERT_FALSE(refused.ok());
    // One byte over is 4.000001 MB. It is shown as 4.1, rounded up, since 4.0 would read as if it
    // were within the limit.
    EXPECT_EQ(refused.error(), "cannot save profile: it would be 4.1 MB, more than a stored profile may hold (4 MB)");
    EXPECT_EQ(fs::file_size(stored_file(app)), kBound) << "the profile saved before stays";
}

// A profile kept elsewhere behind a link stays there: the save writes the
// file the link leads to, and the link stays a link.
TEST(ProfileFile, ASaveWritesThroughALinkToTheProfile) {
    FakeApp app;
    // Outside the app's folder, so the link really leads away from it.
    const auto elsewhere = app.paths().app_dir.parent_path() / "synced" / "mine.json";
    fs::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << "{\"name\": \"before\"}";
    fs::create_directories(stored_file(app).parent_path());
    fs::create_symlink(elsewhere, stored_file(app));
    ASSERT_EQ(load_profile(app)->name, "before");

    CoreProfile p;
    p.name = "after";
    ASSERT_TRUE(save_profile(app, p, kNoCheck).ok());
    // symlink_status looks at the link itself, where status would follow it. A save that put a new
    // file under the link's name would fail here.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(stored_file(app))));
    EXPECT_EQ(fs::read_symlink(stored_file(app)), elsewhere);
    EXPECT_NE(read_file(elsewhere).find("\"name\": \"after\""), std::string::npos);
    EXPECT_EQ(load_profile(app)->name, "after");

    // A link that leads nowhere is said, and nothing is written.
    fs::remove(elsewhere);
    auto r = save_profile(app, p, kNoCheck);
    ASSERT_FALSE(r.ok());
    // Compared up to the opening parenthesis, leaving the reason inside it open.
    EXPECT_EQ(r.error().rfind("cannot save profile: " + stored_file(app).string() + " is a link to " +
                                  elsewhere.string() + ", which cannot be reached (",
                              0),
              0u)
        << r.error();
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(ProfileFile, AFolderThatCannotBeMadeIsReported) {
    FakeApp app;
    // A regular file takes the folder's name, so the folder cannot be created.
    std::ofstream(app.paths().app_dir / "profiles") << "a file where the folder belongs";
    auto r = save_profile(app, CoreProfile{}, kNoCheck);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("cannot create profile directory: ", 0), 0u) << r.error();
}

TEST(DataProtection, OnlyTheSameKeyTurnsTheTextBack) {
    testing_support::TempDir dir;
    // Nothing exists at this path yet: the first protect_secret creates the key, and the second
    // call uses the same one.
    const auto key = dir.path() / "key";
    auto sealed = platform::protect_secret(key, "p\u00e4ss w\u00f6rd");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_TRUE(platform::is_protected(*sealed));
    EXPECT_EQ(fs::file_size(key), 32u);
    auto again = platform::protect_secret(key, "p\u00e4ss w\u00f6rd");
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, *sealed) << "each text gets its own nonce";
    EXPECT_EQ(platform::unprotect_secret(key, *sealed).value(), "p\u00e4ss w\u00f6rd");
    // A text without the tag is handed back unchanged, which is how an older plain password still
    // loads.
    EXPECT_EQ(platform::unprotect_secret(key, "plain older value").value(), "plain older value");

    std::string flipped = *sealed;
    // The third character from the end lies before any padding of up to two = signs. Swapping in A
    // or B always changes it and keeps the text looking like a protected one.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    const auto other_key = dir.path() / "other";
    ASSERT_TRUE(platform::protect_secret(other_key, "x").ok());
    for (const auto& [what, k, text] :
         std::vector<std::tuple<const char*, fs::path, std::string>>{{"tampered", key, flipped},
                                                                     {"another key", other_key, *sealed},
                                                                     {"no key file", dir.path() / "absent", *sealed}}) {
        // A text that does not look protected would be returned as a success, so a failure also
        // shows that the text was recognised as protected.
        EXPECT_FALSE(platform::unprotect_secret(k, text).ok()) << what;
    }
    // Texts that begin with the tag but cannot be a protected one are older
    // plain values.
    for (const std::string plain : {"dp1:", "dp1:@@@@", "dp1:AAAA", "dp1:hello world"}) {
        // The tag alone does not decide: what follows it must have the shape of a protected text.
        // Otherwise the whole text, tag included, is the password.
        EXPECT_FALSE(platform::is_protected(plain)) << plain;
        EXPECT_EQ(platform::unprotect_secret(key, plain).value(), plain);
    }
}

} // namespace
