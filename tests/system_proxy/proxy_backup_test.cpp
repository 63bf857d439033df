// The user's proxy values, their backup file and the recovery at start,
// against the in-memory settings store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_app.hpp"
#include "support/fake_internet_settings.hpp"
#include "support/file_size_limit.hpp"
#include "support/hostile_files.hpp"
#include "support/kill_after_rename.hpp"
#include "system_proxy/proxy_settings_internal.hpp"
#include "system_proxy/system_proxy.hpp"

namespace {

using platform::SettingValue;
using testing_support::FakeApp;
using testing_support::FakeInternetSettings;
using Values = std::map<std::string, SettingValue>;

constexpr const char* kBypass =
    "<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

// Binary mode keeps the bytes as stored, so the exact-text comparisons hold. A file that cannot be
// opened gives an empty string, not an error, so comparing with non-empty text also proves that
// the file is there.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The temporary stream closes at the end of the statement, so the text is written out before the
// next call looks at the path. Existing content is replaced.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Wraps the three values in the Windows alternative of ProxyBackup, so a snapshot can be compared
// whole with ==.
ProxyBackup windows(bool enabled, std::string server, std::string bypass) {
    return ProxyBackup{ProxyBackup::Windows{enabled, std::move(server), std::move(bypass)}};
}

// The proxy is switched off but still has a server and a bypass list. A restore therefore has to
// bring back all three values; merely clearing ProxyEnable would not pass.
Values users_values() {
    return {{"ProxyEnable", SettingValue::dword(0)},
            {"ProxyServer", SettingValue::sz("corp:8080")},
            {"ProxyOverride", SettingValue::sz("*.corp")}};
}

Values pointed_at(const std::string& listener) {
    return {{"ProxyEnable", SettingValue::dword(1)},
            {"ProxyServer", SettingValue::sz("http=" + listener + ";https=" + listener)},
            {"ProxyOverride", SettingValue::sz(kBypass)}};
}

// The member order matters: backup is initialised from app, so app has to be declared before it.
// Tests that loop over a table build their own FakeApp and store for each row, because a backup
// left by one row would change what the next set does.
struct Fixture : ::testing::Test {
    FakeApp app;
    FakeInternetSettings store;
    std::filesystem::path backup = app.paths().app_dir / "system-proxy-backup.json";
};

// One row: what the store holds, and the three fields the snapshot must then have.
struct SnapshotCase {
    const char* what;
    Values stored;
    bool enabled;
    std::string server;
    std::string bypass;
};

TEST_F(Fixture, SnapshotReadsEveryValueFormTheUserMayHave) {
    // The type of a stored value counts, not just its content: ProxyEnable as the text "1" reads
    // as off, and a numeric ProxyServer reads as empty. Strings with embedded NULs are built with
    // an explicit length, since a plain literal would end at the first NUL. So "h:1" plus two NULs
    // is 5 bytes and must come back as the 3 bytes "h:1", and the list "a", "b\0" must become
    // "a\nb".
    const SnapshotCase cases[] = {
        {"nothing stored", {}, false, "", ""},
        {"plain values", users_values(), false, "corp:8080", "*.corp"},
        {"enable 1", {{"ProxyEnable", SettingValue::dword(1)}}, true, "", ""},
        {"big-endian enable", {{"ProxyEnable", SettingValue::dword_big_endian(1)}}, true, "", ""},
        {"enable stored as text", {{"ProxyEnable", SettingValue::sz("1")}}, false, "", ""},
        {"expandable text stays unexpanded",
         {{"ProxyServer", SettingValue::expand_sz("%HOST%:1")}},
         false,
         "%HOST%:1",
         ""},
        {"list joined by line feeds",
         {{"ProxyOverride", SettingValue::multi_sz({"a", std::string("b\0", 2)})}},
         false,
         "",
         "a\nb"},
        {"trailing NULs dropped", {{"ProxyServer", SettingValue::sz(std::string("h:1\0\0", 5))}}, false, "h:1", ""},
        {"server stored as a number", {{"ProxyServer", SettingValue::dword(7)}}, false, "", ""},
    };
    for (const auto& c : cases) {
        FakeInternetSettings s;
        for (const auto& [name, value] : c.stored) s.put(name, value);
        auto snap = system_proxy::read_windows_proxy(s);
        // Has to be an ASSERT: the next line dereferences the result, which is valid only on
        // success.
        ASSERT_TRUE(snap.ok()) << c.what << ": " << snap.error();
        EXPECT_EQ(*snap, windows(c.enabled, c.server, c.bypass)) << c.what;
    }
}

// Walks one backup through its life: the first set creates it, a second set leaves it alone, a
// restore uses it up and removes it, and a later set creates a new one.
TEST_F(Fixture, SetKeepsTheFirstSnapshotAndRestorePutsItBack) {
    for (const auto& [name, value] : users_values()) store.put(name, value);
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(app.paths(), store, "127.0.0.1:4001").ok());
    const std::string saved = read_file(backup);
    // Pins the file format byte for byte: key order, two-space indent and no newline at the end.
    EXPECT_EQ(saved,
              "{\n  \"platform\": \"windows\",\n  \"enabled\": false,\n  \"server\": \"corp:8080\",\n"
              "  \"bypass\": \"*.corp\"\n}");

    // Drops the first set's entries, so the journal checked below belongs to the second set alone.
    store.clear_journal();
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(app.paths(), store, "127.0.0.1:4002").ok());
    EXPECT_EQ(read_file(backup), saved) << "a second set must not take a snapshot of our own values";
    EXPECT_EQ(store.values(), pointed_at("127.0.0.1:4002"));
    // There is no "open read" and no read entry: with a backup already present, the set goes
    // straight to writing. The two notifications come after the third write, so programs that
    // react to them find the complete set of values.
    EXPECT_EQ(store.journal(), (std::vector<std::string>{"open read_write", "write ProxyEnable", "write ProxyServer",
                                                         "write ProxyOverride", "settings-changed", "refresh"}));

    ASSERT_TRUE(system_proxy::restore_proxy_backup(app.paths(), store).ok());
    EXPECT_EQ(store.values(), users_values());
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(store.notifications().size(), 4u);

    // Nothing left to restore; the next set snapshots afresh.
    ASSERT_TRUE(system_proxy::restore_proxy_backup(app.paths(), store).ok());
    // A server that differs from the first snapshot, so finding it in the new file proves that the
    // values were read again and not carried over from the earlier backup.
    store.put("ProxyServer", SettingValue::sz("changed:1"));
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(app.paths(), store, "127.0.0.1:4003").ok());
    EXPECT_NE(read_file(backup).find("changed:1"), std::string::npos);
}

// A snapshot has no way to say that a value was absent or had an unusable type. The store starts
// with one text value and ends with three: "yes" comes back as the number 0, and the two absent
// texts come back as empty strings.
TEST_F(Fixture, MissingValuesComeBackAsZeroAndEmptyText) {
    store.put("ProxyEnable", SettingValue::sz("yes"));
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(app.paths(), store, "127.0.0.1:4001").ok());
    ASSERT_TRUE(system_proxy::restore_proxy_backup(app.paths(), store).ok());
    EXPECT_EQ(store.values(), (Values{{"ProxyEnable", SettingValue::dword(0)},
                                      {"ProxyServer", SettingValue::sz("")},
                                      {"ProxyOverride", SettingValue::sz("")}}));
}

TEST_F(Fixture, BypassListHasItsTwentyOneEntries) {
    const std::string_view list = system_proxy::kBypassList;
    EXPECT_EQ(list, kBypass);
    // The entries add up to 7 + 9 + 5 + 4 for "<local>", "localhost", "127.*" and "10.*", 16 x 8 =
    // 128 for the 172 range and 9 for "192.168.*". That is 162, and the 20 separators make 182.
    EXPECT_EQ(list.size(), 182u);
    EXPECT_EQ(std::count(list.begin(), list.end(), ';'), 20);
}

// One row: which store operation fails, and the state the set must leave behind, both on disk and
// in the store.
struct StepFailure {
    int operation; // counted from the set's first store operation
    const char* error;
    bool backup_written;
    Values left; // what the store holds afterwards
};

// The backup is written between the last read (operation 4) and the open for writing (operation
// 5), so rows 1 and 3 leave no file and the later rows do. The writes go enable, server, bypass: a
// failure at 7 leaves ProxyEnable at 1 with the user's old server, and one at 8 leaves the new
// server with the old bypass list.
TEST_F(Fixture, AFailingStepOfASetStopsItThereWithoutNotifying) {
    // Operations of a first set: open read, read x3, open read_write, write x3.
    const StepFailure cases[] = {
        {1, "cannot open the Internet Settings key: the disk is full", false, users_values()},
        {3, "cannot read the proxy settings: the disk is full", false, users_values()},
        {5, "cannot open the Internet Settings key: the disk is full", true, users_values()},
        {6, "cannot write the proxy settings: the disk is full", true, users_values()},
        {7,
         "cannot write the proxy settings: the disk is full",
         true,
         {{"ProxyEnable", SettingValue::dword(1)},
          {"ProxyServer", SettingValue::sz("corp:8080")},
          {"ProxyOverride", SettingValue::sz("*.corp")}}},
        {8,
         "cannot write the proxy settings: the disk is full",
         true,
         {{"ProxyEnable", SettingValue::dword(1)},
          {"ProxyServer", SettingValue::sz("http=127.0.0.1:1;https=127.0.0.1:1")},
          {"ProxyOverride", SettingValue::sz("*.corp")}}},
    };
    for (const auto& c : cases) {
        FakeApp a;
        FakeInternetSettings s;
        for (const auto& [name, value] : users_values()) s.put(name, value);
        // Armed after the user's values are in place. The failure strikes one operation and then
        // passes, which is why the restore further down can succeed on the same store.
        s.fail_operation(c.operation);
        auto set = system_proxy::set_system_proxy_with_backup(a.paths(), s, "127.0.0.1:1");
        ASSERT_FALSE(set.ok()) << c.operation;
        EXPECT_EQ(set.error(), c.error) << c.operation;
        EXPECT_EQ(std::filesystem::exists(a.paths().app_dir / "system-proxy-backup.json"), c.backup_written)
            << c.operation;
        // A failed set does not roll back its earlier writes; the half-written values stay until a
        // restore replaces them.
        EXPECT_EQ(s.values(), c.left) << c.operation;
        // Other programs are told to reload only after all three writes succeed, so they are not
        // prompted to pick up a half-written state.
        EXPECT_TRUE(s.notifications().empty()) << c.operation;
        if (c.backup_written) {
            // Whatever was written, the backup still holds the user's values.
            ASSERT_TRUE(system_proxy::restore_proxy_backup(a.paths(), s).ok()) << c.operation;
            EXPECT_EQ(s.values(), users_values()) << c.operation;
        }
    }
}

// A restore takes its values from the file, so its first store operation is the open for writing
// and its second is already a write. The backup may be deleted only once the writes have
// succeeded; removed any earlier, a failure here would lose the user's values.
TEST_F(Fixture, ABackupThatCannotBeRestoredStaysForTheNextTry) {
    struct Case {
        const char* what;
        std::string file;
        int fail_operation; // 0: none
        std::string error_start;
    };
    const Case cases[] = {
        {"store cannot be opened", "{\"platform\":\"windows\",\"enabled\":false,\"server\":\"\",\"bypass\":\"\"}", 1,
         "cannot open the Internet Settings key: the disk is full"},
        {"store write fails", "{\"platform\":\"windows\",\"enabled\":false,\"server\":\"\",\"bypass\":\"\"}", 2,
         "cannot write the proxy settings: the disk is full"},
    };
    for (const auto& c : cases) {
        FakeApp a;
        FakeInternetSettings s;
        // The store starts out pointing at a listener, the state in which losing the backup would
        // hurt.
        for (const auto& [name, value] : pointed_at("127.0.0.1:9")) s.put(name, value);
        const auto path = a.paths().app_dir / "system-proxy-backup.json";
        write_file(path, c.file);
        if (c.fail_operation) s.fail_operation(c.fail_operation);
        auto r = system_proxy::restore_proxy_backup(a.paths(), s);
        ASSERT_FALSE(r.ok()) << c.what;
        // rfind with position 0 can match only at the start of the text, so comparing it with 0 is
        // a prefix test. The later tests use the same form.
        EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.what << ": " << r.error();
        // Compared byte for byte: the failed try must neither remove the file nor rewrite it in
        // another layout.
        EXPECT_EQ(read_file(path), c.file) << c.what;
        EXPECT_TRUE(s.notifications().empty()) << c.what;

        if (c.fail_operation) continue;
        // A file that cannot be used fails the start-up recovery the same
        // way, and a set meanwhile keeps it as it is.
        auto again = system_proxy::restore_proxy_left_by_earlier_run(a, s, nullptr);
        ASSERT_FALSE(again.ok()) << c.what;
        EXPECT_EQ(again.error(), r.error()) << c.what;
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(a.paths(), s, "127.0.0.1:10").ok()) << c.what;
        EXPECT_EQ(read_file(path), c.file) << c.what;
    }
}

// A backup that cannot be parsed never costs the user's values: it moves to a
// new name (never over an older one), said once, and the set that finds it
// takes a fresh snapshot, unless the values are the program's own; the
// restore then puts back that snapshot, or no proxy.
TEST_F(Fixture, ADamagedBackupIsSetAsideAndTheNextSetSnapshotsAfresh) {
    struct Case {
        const char* what;
        Values before_set; // what the store holds when the damaged file is found
        Values after_restore;
        const char* restored_kind; // how the restore ends
    };
    // "No proxy" means three present values, 0 and two empty texts, not an empty store.
    const Values none = {{"ProxyEnable", SettingValue::dword(0)},
                         {"ProxyServer", SettingValue::sz("")},
                         {"ProxyOverride", SettingValue::sz("")}};
    const Case cases[] = {
        {"the user's own values", users_values(), users_values(), "previous"},
        {"left pointing at the program", pointed_at("127.0.0.1:9"), none, "no proxy"},
        {"a user's own loopback proxy", pointed_at("127.0.0.1:8888"), pointed_at("127.0.0.1:8888"), "previous"},
    };
    // Cut off in the middle of a key, as an interrupted write would leave it, so it is not valid
    // JSON.
    const std::string damaged = "{\"platform\":\"windows\",\"ena";
    for (const auto& c : cases) {
        FakeApp a;
        FakeInternetSettings s;
        for (const auto& [name, value] : c.before_set) s.put(name, value);
        const auto dir = a.paths().app_dir;
        const auto path = dir / "system-proxy-backup.json";
        write_file(dir / "system-proxy-listeners.txt", "127.0.0.1:9\n"); // where the earlier run pointed them
        write_file(path, damaged);
        // Takes the first name for a damaged backup, which forces the move on to the next one,
        // "damaged-2".
        write_file(dir / "system-proxy-backup.damaged.json", "older");
        std::vector<std::string> said;
        // Keeps the level in front of the text, so the check below also covers that the message is
        // a warning.
        const platform::LogLine log = [&](std::string_view level, std::string text) {
            said.push_back(std::string(level) + ": " + text);
        };
        system_proxy::ProxyStores stores(s, nullptr);

        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(a.paths(), stores, "127.0.0.1:10", log).ok()) << c.what;
        // Together these two checks show that the older file was not overwritten and that the
        // damaged bytes survive unchanged under the new name.
        EXPECT_EQ(read_file(dir / "system-proxy-backup.damaged.json"), "older") << c.what;
        EXPECT_EQ(read_file(dir / "system-proxy-backup.damaged-2.json"), damaged) << c.what;
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_EQ(said[0].rfind("warn: the proxy backup was unreadable (", 0), 0u) << said[0];
        EXPECT_NE(said[0].find("it is kept as " + (dir / "system-proxy-backup.damaged-2.json").string()),
                  std::string::npos)
            << said[0];
        // The damaged backup does not hold up the set itself: the values point at the new listener
        // as usual.
        EXPECT_EQ(s.values(), pointed_at("127.0.0.1:10")) << c.what;

        // A move to another listener keeps the new backup.
        ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(a.paths(), stores, "127.0.0.1:11", log).ok()) << c.what;
        auto restored = system_proxy::restore_proxy_backup(a.paths(), stores, log);
        ASSERT_TRUE(restored.ok()) << c.what << ": " << restored.error();
        // Turned into text so that a failure prints the outcome in words.
        EXPECT_EQ(*restored == system_proxy::Restored::previous ? "previous" : "no proxy", std::string(c.restored_kind))
            << c.what;
        EXPECT_EQ(s.values(), c.after_restore) << c.what;
        // The second set and the restore find a readable backup or none to complain about, so the
        // count stays at the one warning from the first set.
        EXPECT_EQ(said.size(), 1u) << "said once: " << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
}

// Found by a restore or at start, a damaged backup is set aside the same way;
// values that point at the program give way to no proxy, the user's own stay.
TEST_F(Fixture, ADamagedBackupFoundByARestoreLeavesNoProxyOrTheUsersValues) {
    const Values none = {{"ProxyEnable", SettingValue::dword(0)},
                         {"ProxyServer", SettingValue::sz("")},
                         {"ProxyOverride", SettingValue::sz("")}};
    struct Case {
        const char* what;
        Values stored;
        Values after;
        bool restored_at_start;
    };
    const Case cases[] = {
        {"pointing at the program", pointed_at("127.0.0.1:9"), none, true},
        {"the user's own values", users_values(), users_values(), false},
        {"a user's own loopback proxy", pointed_at("127.0.0.1:8888"), pointed_at("127.0.0.1:8888"), false},
        {"a user's own at another loopback host", pointed_at("127.0.0.2:9"), pointed_at("127.0.0.2:9"), false},
    };
    for (const auto& c : cases) {
        FakeApp a;
        FakeInternetSettings s;
        for (const auto& [name, value] : c.stored) s.put(name, value);
        // The address the first row uses stands on the second line, so a check that looked at the
        // first line alone would miss it.
        write_file(a.paths().app_dir / "system-proxy-listeners.txt", "127.0.0.1:10\n127.0.0.1:9\n");
        const auto path = a.paths().app_dir / "system-proxy-backup.json";
        // This is complete, valid JSON with an unknown platform name. It shows that a backup
        // counts as damaged when its content makes no sense, not just when its syntax is broken.
        write_file(path, "{\"platform\":\"beos\"}");
        std::vector<std::string> said;
        auto at_start = system_proxy::restore_proxy_left_by_earlier_run(
            a, s, nullptr, [&](const std::string& text) { said.push_back(text); });
        ASSERT_TRUE(at_start.ok()) << c.what << ": " << at_start.error();
        // True tells the caller that the proxy values were changed. Setting the damaged file aside
        // while leaving the user's values alone gives false.
        EXPECT_EQ(*at_start, c.restored_at_start) << c.what;
        EXPECT_EQ(s.values(), c.after) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
        // No older damaged file exists in this test, so the name without a number is used.
        EXPECT_EQ(read_file(a.paths().app_dir / "system-proxy-backup.damaged.json"), "{\"platform\":\"beos\"}");
        ASSERT_FALSE(said.empty()) << c.what;
        EXPECT_EQ(said[0].rfind("the proxy backup was unreadable (unknown variant `beos`", 0), 0u) << said[0];
        // Setting the file aside gives one message; replacing the program's values with no proxy
        // adds a second.
        EXPECT_EQ(said.size(), c.restored_at_start ? 2u : 1u) << c.what;
    }
}

// A FIFO, a link to a device or a huge file where the backup goes is a
// damaged backup: said, set aside as it stands, and the set goes on.
TEST_F(Fixture, ABackupThatWouldHoldEveryCommandIsSetAsideAsItStands) {
    for (const auto& hostile : testing_support::hostile_files()) {
        // Names the kind of file in each failure message inside this round of the loop.
        SCOPED_TRACE(hostile.what);
        FakeApp a;
        FakeInternetSettings s;
        for (const auto& [name, value] : users_values()) s.put(name, value);
        const auto path = a.paths().app_dir / "system-proxy-backup.json";
        const auto aside = a.paths().app_dir / "system-proxy-backup.damaged.json";
        hostile.plant(path);
        // Records what sits at the path without going through read_file, since opening a FIFO for
        // reading waits until something opens it for writing. The same look at the new name
        // afterwards shows that the entry was moved as it is, not replaced by a regular file.
        const auto before = testing_support::kind_at(path);
        std::vector<std::string> said;
        const platform::LogLine log = [&](std::string_view, std::string text) { said.push_back(text); };
        system_proxy::ProxyStores stores(s, nullptr);
        auto set = system_proxy::set_system_proxy_with_backup(a.paths(), stores, "127.0.0.1:10", log);
        ASSERT_TRUE(set.ok()) << set.error();
        ASSERT_EQ(said.size(), 1u);
        // Each kind of file brings its own expected reason, which must follow directly after the
        // opening bracket.
        EXPECT_EQ(said[0].rfind(std::string("the proxy backup was unreadable (") + hostile.refusal, 0), 0u) << said[0];
        EXPECT_NE(said[0].find("); it is kept as " + aside.string()), std::string::npos) << said[0];
        EXPECT_EQ(testing_support::kind_at(aside), before);
        auto restored = system_proxy::restore_proxy_backup(a.paths(), stores, log);
        ASSERT_TRUE(restored.ok()) << restored.error();
        // The set took a fresh snapshot after moving the entry away, so the restore has the user's
        // values to put back.
        EXPECT_EQ(s.values(), users_values());
    }
}

// Covers both kinds of start: one with nothing to recover, and one after a run that set the proxy
// and never restored it.
TEST_F(Fixture, StartUpRecoveryPutsBackWhatAnEarlierRunLeft) {
    auto nothing = system_proxy::restore_proxy_left_by_earlier_run(app, store, nullptr);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(*nothing);
    // Without a backup file the recovery does not even open the store, so an ordinary start leaves
    // the settings untouched.
    EXPECT_TRUE(store.journal().empty());

    for (const auto& [name, value] : users_values()) store.put(name, value);
    ASSERT_TRUE(system_proxy::set_system_proxy_with_backup(app.paths(), store, "127.0.0.1:4001").ok());
    // The run ends here without restoring; the next one starts.
    FakeInternetSettings after_crash;
    // What survives a crash is the stored values and the application directory. The values are
    // copied into a new store, while app is reused so that the backup file is still found.
    for (const auto& [name, value] : store.values()) after_crash.put(name, value);
    auto restored = system_proxy::restore_proxy_left_by_earlier_run(app, after_crash, nullptr);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(after_crash.values(), users_values());
    EXPECT_FALSE(std::filesystem::exists(backup));
}

// The backup has to be safely on disk before any proxy value changes, so a set that cannot save it
// must fail and leave the store as it was.
TEST_F(Fixture, ABackupWriteThatFailsPartWayLeavesNoFileBehind) {
    for (const auto& [name, value] : users_values()) store.put(name, value);
    // A file-size limit below the backup's size makes the write fail
    // part-way, as a full disk does.
    auto set = [&] {
        // The limit lives inside the lambda, so it is gone before the checks and the later restore
        // run. Twenty bytes end inside the word "windows" on the second line of the file: 16 bytes
        // come before its opening quote.
        testing_support::FileSizeLimit full_disk(20);
        return system_proxy::set_system_proxy_with_backup(app.paths(), store, "127.0.0.1:4001");
    }();

    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().rfind("cannot save the current proxy settings: ", 0), 0u) << set.error();
    // Looks at the whole directory and not just the backup path, so a leftover under any other
    // name is caught too.
    EXPECT_TRUE(std::filesystem::is_empty(app.paths().app_dir)) << "a cut-off backup or temporary file stayed";
    EXPECT_EQ(store.values(), users_values());
    // So the next restore and the next start are not stuck on a stump.
    EXPECT_TRUE(system_proxy::restore_proxy_backup(app.paths(), store).ok());
    // With no file left, the start-up recovery reports success with nothing restored, the same as
    // on a first start.
    auto at_start = system_proxy::restore_proxy_left_by_earlier_run(app, store, nullptr);
    ASSERT_TRUE(at_start.ok());
    EXPECT_FALSE(*at_start);
}

#if defined(__x86_64__)
// Killed after any one file of a set has landed, the settings file holds the
// user's values or the program's whole, never a mix, and the next start puts
// the user's back.
TEST_F(Fixture, AKillBetweenTheWritesOfASetLeavesNoMixedValues) {
    // Declared outside the loop because its final value is checked at the end.
    int n = 1;
    // Each round starts from a new directory and lets the set get one rename further, until a
    // round finishes without being killed.
    for (;; ++n) {
        FakeApp a;
        const auto file = a.paths().app_dir / "internet-settings.json";
        {
            auto settings = platform::file_internet_settings(file);
            auto key = settings->open(platform::SettingsAccess::read_write);
            ASSERT_TRUE(key.ok());
            for (const auto& [name, value] : users_values()) ASSERT_TRUE((*key)->write(name, value).ok());
        }
        // The store is opened inside the callback, so the process that gets killed works with its
        // own instance and leaves nothing behind but its files.
        const auto outcome = testing_support::killed_after_rename(n, [&] {
            auto settings = platform::file_internet_settings(file);
            (void)system_proxy::set_system_proxy_with_backup(a.paths(), *settings, "127.0.0.1:4001");
        });
        // Without tracing there is no way to stop the set at a chosen rename, so the test is
        // skipped, not failed.
        if (outcome == testing_support::KillOutcome::untraceable) GTEST_SKIP() << "tracing a child is not allowed here";
        // Opened afresh from the file, as the next start would do, so the check sees what reached
        // the disk.
        auto settings = platform::file_internet_settings(file);
        auto key = settings->open(platform::SettingsAccess::read);
        ASSERT_TRUE(key.ok());
        Values now;
        for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
            auto v = (*key)->read(name);
            ASSERT_TRUE(v.ok());
            // An absent value is left out of the map, which then matches neither of the two
            // accepted states.
            if (v->has_value()) now[name] = **v;
        }
        // Three values written separately could be caught half done. Accepting just the two
        // complete states requires them to reach the file together, in a single rename.
        EXPECT_TRUE(now == users_values() || now == pointed_at("127.0.0.1:4001")) << "killed after rename " << n;
        auto at_start = system_proxy::restore_proxy_left_by_earlier_run(a, *settings, nullptr);
        ASSERT_TRUE(at_start.ok()) << at_start.error();
        key = settings->open(platform::SettingsAccess::read);
        for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
            auto v = (*key)->read(name);
            ASSERT_TRUE(v.ok() && v->has_value());
            EXPECT_EQ(**v, users_values()[name]) << name << " after a kill at rename " << n;
        }
        // Stands after the checks, so the round that ran to its end is verified as well, including
        // its restore.
        if (outcome != testing_support::KillOutcome::killed) break;
    }
    // Three renames mean that rounds 1 to 3 are killed and round 4 completes. A higher number
    // would mean that a file is written more than once; a lower one, that some file is no longer
    // put in place by a rename.
    EXPECT_EQ(n, 4) << "the backup, the record of the listener and the settings should each land once";
}
#endif

} // namespace
