// route-memory.json and system-proxy-backup.json: what reads, what makes a
// file unreadable, the trimming rule and the saved layout.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "profile/stored.hpp"
#include "support/fake_app.hpp"
#include "support/hostile_files.hpp"

namespace {

// Checks how two small JSON files are read, judged and written back: a memory of routes for each
// network, and a backup of the system's proxy settings. Texts go straight to parse, or are planted
// in a temporary folder and read by load, which returns the memory with may_save and tells a
// callback why a file was refused. On bad input RouteMemory falls back to an empty memory, while
// ProxyBackup returns an error. The time is passed in as a plain number of seconds, so age limits
// can be tested to the second.
Route carried_by(std::string carrier) {
    Route r;
    r.carrier = std::move(carrier);
    return r;
}

// Reads in binary, so the bytes come back as stored. A file that cannot be opened gives an empty
// string, just like an empty file.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fault in one field leaves nothing of its record: each of these texts must give a default
// RouteMemory. parse gives no sign whether a text was damaged or, like {}, simply held no
// networks.
TEST(RouteMemoryFile, UnreadableTextsAreAnEmptyMemory) {
    const char* empty_ones[] = {
        "",
        "null",
        "{}",
        R"({"other":1})",
        "[]",
        "{",
        R"({"networks":[]})",
        R"({"networks":{"n":{"route":{"protocol":"masque"}}}})",                 // route without carrier
        R"({"networks":{"n":{"remedy":"ECH"}}})",                                // remedy in capitals
        R"({"networks":{"n":{"seenAt":-1}}})",                                   // negative time
        R"({"networks":{"n":{"seenAt":1,"seenAt":2}}})",                         // key given twice
        R"({"networks":{"n":{"route":{"carrier":"tor","fragment":"yes"}}}})",    // wrong type
        R"({"networks":{"n":[null,0,null,null,5,6]}})",                          // array too long
        R"({"networks":{"n":{"route":[]}}})",                                    // array route without carrier
        R"({"networks":{"n":{"remedy":{"ech":1}}}})",                            // remedy object with a value
        R"({"networks":{"n":{"remedy":{"ech":null,"fragment":null}}}})",         // remedy object of two words
        R"({"networks":{"n":{"wonAt":1.5}}})",                                   // fractional time
        R"({"networks":{"n":{"wonAt":null}}})",                                  // null time
        R"({"networks":{"n":{"route":{"carrier":"tor","fragment":null}}}})",     // null fragment
        R"({"networks":{"n":{"route":{"carrier":"tor","ech":"a","ech":"b"}}}})", // key twice inside a route
        R"({"networks":{},"networks":{}})",                                      // the member itself twice
    };
    for (auto text : empty_ones) EXPECT_EQ(RouteMemory::parse(text), RouteMemory{}) << text;
    testing_support::TempDir dir;
    EXPECT_EQ(RouteMemory::load(dir.path() / "missing.json").memory, RouteMemory{});
    // What would hold every race (a FIFO never written, /dev/zero, a huge
    // file) is an empty memory at once.
    for (const auto& hostile : testing_support::hostile_files()) {
        // The pointer difference gives each planted file its own number, such as hostile-0 and
        // hostile-1. It is an index only while hostile_files() returns the same array on each
        // call.
        const auto path =
            dir.path() / ("hostile-" + std::to_string(&hostile - testing_support::hostile_files().data()));
        hostile.plant(path);
        EXPECT_EQ(RouteMemory::load(path).memory, RouteMemory{}) << hostile.what;
    }
}

// What stands in the memory's place and cannot be the memory: said in one
// sentence and set aside whole before anything is written there, so the
// next save writes the new memory beside the copy.
TEST(RouteMemoryFile, AFileThatCannotBeUsedIsSaidAndSetAsideWhole) {
    namespace fs = std::filesystem;
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> plant;
        std::string why; // how the sentence's reason begins
    };
    auto text = [](std::string bytes) {
        // The inner lambda copies bytes, because it runs after text has returned and its argument
        // is gone. The stream is a temporary, so it is closed before load opens the file.
        return [bytes](const fs::path& p) { std::ofstream(p, std::ios::binary) << bytes; };
    };
    // Positions count from 1. In the damaged text the third line holds four blanks, the key with
    // its colon, a blank and nul, 15 bytes in all, so the stray byte is at column 16. In the 1e999
    // rows the number itself begins at column 28. 1e308 still fits a double, so it is read as a
    // number and refused later for its type.
    std::vector<Case> cases = {
        {"damaged JSON", text("{\n  \"networks\": {\n    \"home\": nul\xff\xfe"),
         "it is not JSON from line 3, column 16 on)"},
        {"a key given twice", text(R"({"networks":{"n":{"seenAt":1,"seenAt":2}}})"),
         "it is not a route memory: duplicate field `seenAt`)"},
        {"a record of the wrong shape", text(R"({"networks":{"n":{"route":{"protocol":"masque"}}}})"),
         "it is not a route memory: missing field `carrier`)"},
        {"an empty file", text(""), "it is not JSON from line 1, column 1 on)"},
        {"a number past a double", text(R"({"networks":{"n":{"seenAt":1e999}}})"),
         "it holds a number too large to read at line 1, column 28)"},
        {"a negative number past a double", text(R"({"networks":{"n":{"seenAt":-1e999}}})"),
         "it holds a number too large to read at line 1, column 28)"},
        {"the largest double where seconds go", text(R"({"networks":{"n":{"seenAt":1e308}}})"),
         "it is not a route memory: invalid type: floating point `1e+308`, expected u64)"},
        {"a link to itself, which cannot be opened", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         "Too many levels of symbolic links)"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "it is a folder, not a file)"},
    };
    for (const auto& hostile : testing_support::hostile_files())
        cases.push_back({hostile.what, hostile.plant, hostile.refusal});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps the name route-memory.damaged.json free; a copy left by
        // an earlier case would push the next one to a numbered name.
        testing_support::TempDir dir;
        const auto path = dir.path() / "route-memory.json";
        const auto aside = dir.path() / "route-memory.damaged.json";
        c.plant(path);
        const auto kind = testing_support::kind_at(path);
        // The text of the small ones, compared whole.
        std::error_code ec;
        // symlink_status does not follow links, so the link to itself and anything else that is
        // not a regular file stop at the first test and are not opened here. The size limit keeps
        // a huge file from being read into memory.
        const bool small = fs::is_regular_file(fs::symlink_status(path)) && fs::file_size(path, ec) < 4096;
        const std::string bytes = small ? slurp(path) : "";

        std::vector<std::string> said;
        auto loaded = RouteMemory::load(path, [&](const std::string& s) { said.push_back(s); });
        EXPECT_EQ(loaded.memory, RouteMemory{});
        EXPECT_TRUE(loaded.may_save);
        // One refusal gives one sentence. This must end the test when it fails, since the lines
        // below index said[0].
        ASSERT_EQ(said.size(), 1u);
        const std::string opening = "the route memory " + path.string() + " cannot be used (" + c.why;
        EXPECT_EQ(said[0].substr(0, opening.size()), opening);
        const std::string ending = ", so it starts empty; it is kept as " + aside.string();
        EXPECT_TRUE(said[0].ends_with(ending)) << said[0];
        EXPECT_EQ(testing_support::kind_at(aside), kind);
        if (!bytes.empty()) {
            EXPECT_EQ(slurp(aside), bytes);
        }

        // The new memory goes in the file's place; the copy stays as it was.
        RouteMemory m;
        m.networks["home"] = {Route{"tor", std::nullopt, std::nullopt, false, std::nullopt}, 7, std::nullopt,
                              std::nullopt, 7};
        ASSERT_TRUE(m.save(path).ok());
        said.clear();
        EXPECT_EQ(RouteMemory::load(path, [&](const std::string& s) { said.push_back(s); }).memory, m);
        EXPECT_TRUE(said.empty());
        EXPECT_EQ(testing_support::kind_at(aside), kind);
        if (!bytes.empty()) {
            EXPECT_EQ(slurp(aside), bytes);
        }
    }
}

// A file that cannot be used and cannot be set aside either stays as it is,
// and the answer says no save may write there.
TEST(RouteMemoryFile, AFileThatCannotBeSetAsideIsLeftAlone) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "route-memory.json";
    // The text stops after the colon of seenAt. Its 30 characters are valid so far, so the fault
    // is reported one past the end, at column 31.
    const std::string damaged = R"({"networks":{"home":{"seenAt":)";
    std::ofstream(path, std::ios::binary) << damaged;
    // Every name a copy could take is taken.
    std::ofstream(dir.path() / "route-memory.damaged.json").close();
    // With the plain name this takes 999 names, the numbered ones running from -2 to -999. If load
    // tried higher numbers, it would find a free name and this test would fail.
    for (int n = 2; n < 1000; ++n)
        std::ofstream(dir.path() / ("route-memory.damaged-" + std::to_string(n) + ".json")).close();

    std::vector<std::string> said;
    auto loaded = RouteMemory::load(path, [&](const std::string& s) { said.push_back(s); });
    EXPECT_FALSE(loaded.may_save);
    EXPECT_EQ(loaded.memory, RouteMemory{});
    EXPECT_EQ(said, std::vector<std::string>{"the route memory " + path.string() +
                                             " cannot be used (it is not JSON from line 1, column 31 on) and cannot "
                                             "be set aside (too many damaged copies of route-memory.json are kept "
                                             "already), so it is left as it is and nothing is remembered there"});
    EXPECT_EQ(slurp(path), damaged);
}

TEST(RouteMemoryFile, OtherFormsOfTheSameRecords) {
    // Each text below must produce this one entry. In the array forms the position decides the
    // field: route, wonAt, engineFailedAt, remedy, seenAt. A route array may stop after the
    // carrier, and the rest takes its defaults.
    const Entry expected{Route{"tor", std::nullopt, std::nullopt, false, std::nullopt}, 3, std::nullopt, Remedy::ech,
                         9};
    // In the last text the network n appears twice and the later record replaces the earlier one
    // whole, giving seenAt 9 and not 1. A field repeated inside a record is different: it makes
    // the whole text unreadable.
    const char* same_ones[] = {
        R"({"networks":{"n":{"route":{"carrier":"tor"},"wonAt":3,"remedy":"ech","seenAt":9}}})",
        R"({"networks":{"n":[["tor"],3,null,"ech",9]}})",                             // array forms
        R"({"networks":{"n":[["tor",null,null,false,null],3,null,{"ech":null},9]}})", // remedy as an object
        R"([{"n":{"route":{"carrier":"tor"},"wonAt":3,"remedy":"ech","seenAt":9}}])", // the memory as an array
        R"({"networks":{"n":{"seenAt":1},"n":{"route":{"carrier":"tor"},"wonAt":3,"remedy":"ech","seenAt":9}}})",
    };
    for (auto text : same_ones) {
        auto m = RouteMemory::parse(text);
        ASSERT_EQ(m.networks.size(), 1u) << text;
        EXPECT_EQ(m.networks["n"], expected) << text;
    }
}

TEST(RouteMemoryFile, MissingKeysTakeTheirValues) {
    // x and y are unknown keys and are skipped. Without a route or wonAt, n gets nullopt and 0; a
    // route needs only its carrier.
    auto m = RouteMemory::parse(R"({"networks":{"n":{"seenAt":7,"x":1},"r":{"route":{"carrier":"velcor","y":[]}}}})");
    ASSERT_EQ(m.networks.size(), 2u);
    EXPECT_EQ(m.networks["n"], (Entry{std::nullopt, 0, std::nullopt, std::nullopt, 7}));
    EXPECT_EQ(m.networks["r"].route, (Route{"velcor", std::nullopt, std::nullopt, false, std::nullopt}));
}

TEST(RouteMemoryFile, SavedLayoutReadsBackAndReplacesTheFile) {
    RouteMemory m;
    // b is put in before a, yet the text below lists a first: networks are written in key order,
    // whatever the order of insertion.
    m.networks["b"] = {Route{"velcor", "masque", "h2", true, "auto"}, 100, 90, Remedy::fragment, 100};
    m.networks["a"] = {std::nullopt, 0, std::nullopt, Remedy::ech, 5};
    // Absent values are written as null and not left out, and the text ends without a newline.
    const std::string expected =
        "{\n"
        "  \"networks\": {\n"
        "    \"a\": {\n"
        "      \"route\": null,\n"
        "      \"wonAt\": 0,\n"
        "      \"engineFailedAt\": null,\n"
        "      \"remedy\": \"ech\",\n"
        "      \"seenAt\": 5\n"
        "    },\n"
        "    \"b\": {\n"
        "      \"route\": {\n"
        "        \"carrier\": \"velcor\",\n"
        "        \"protocol\": \"masque\",\n"
        "        \"transport\": \"h2\",\n"
        "        \"fragment\": true,\n"
        "        \"ech\": \"auto\"\n"
        "      },\n"
        "      \"wonAt\": 100,\n"
        "      \"engineFailedAt\": 90,\n"
        "      \"remedy\": \"fragment\",\n"
        "      \"seenAt\": 100\n"
        "    }\n"
        "  }\n"
        "}";
    EXPECT_EQ(m.to_text(), expected);
    EXPECT_EQ(RouteMemory{}.to_text(), "{\n  \"networks\": {}\n}");

    testing_support::TempDir dir;
    auto path = dir.path() / "fresh" / "route-memory.json";
    ASSERT_TRUE(m.save(path).ok());
    // An empty memory goes over a longer file; the exact comparison shows that no tail of the old
    // text remains.
    ASSERT_TRUE(RouteMemory{}.save(path).ok());
    EXPECT_EQ(slurp(path), RouteMemory{}.to_text());
    m.networks.erase("a");
    ASSERT_TRUE(m.save(path).ok());
    EXPECT_EQ(RouteMemory::load(path).memory, m);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh" / "route-memory.json.tmp"));

    // A leftover temporary file of an older save goes with the next save.
    std::ofstream(dir.path() / "fresh" / "route-memory.json.tmp") << "{";
    ASSERT_TRUE(m.save(path).ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh" / "route-memory.json.tmp"));

    // A folder in the way of the file: the system's reason, nothing left beside it.
    auto blocked = dir.path() / "blocked" / "route-memory.json";
    std::filesystem::create_directories(blocked / "inside");
    auto failed = m.save(blocked);
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().empty());
    // Counts the entries beside the target: 1 is the folder in the way, and 2 would mean that the
    // failed save left its temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked.parent_path()), {}), 1);
}

TEST(RouteMemoryFile, TrimmingByAgeAndCount) {
    constexpr std::uint64_t now = 10'000'000;
    RouteMemory m;
    // 14 days are 14 * 86,400 = 1,209,600 seconds. An entry of exactly that age goes, and one a
    // second younger stays.
    m.networks["exactly-14-days"].seenAt = now - 1'209'600;
    m.networks["just-younger"].seenAt = now - 1'209'599;
    // now - seenAt would be -50, which wraps to a huge unsigned age, so trimming by a plain
    // subtraction would wrongly drop this entry.
    m.networks["future"].seenAt = now + 50;
    // record_win does the trimming. Entries put straight into networks stay there, however old,
    // until such a call.
    m.record_win("new", carried_by("tor"), now);
    EXPECT_EQ(m.networks.count("exactly-14-days"), 0u);
    EXPECT_EQ(m.networks.count("just-younger"), 1u);
    EXPECT_EQ(m.networks.count("future"), 1u);

    RouteMemory full;
    // 32 entries are exactly the limit, from net-100 seen at now - 100 to net-131 seen at now -
    // 69. Starting at 100 keeps the names equally long, so text order and number order agree.
    for (int i = 0; i < 32; ++i)
        full.networks["net-" + std::to_string(100 + i)].seenAt = now - 100 + static_cast<std::uint64_t>(i);
    full.networks["net-131"].seenAt = now - 100; // ties with net-100, sorts after it
    // This 33rd entry forces one out. net-100 and net-131 are equally old by now, and the one
    // whose name sorts first goes.
    full.record_win("brand-new", carried_by("velcor"), now);
    EXPECT_EQ(full.networks.size(), 32u);
    EXPECT_EQ(full.networks.count("net-100"), 0u);
    EXPECT_EQ(full.networks.count("net-131"), 1u);
    EXPECT_EQ(full.networks.count("brand-new"), 1u);
}

TEST(RouteMemoryFile, WinsAndFailuresUpdateTheEntry) {
    // A win over velcor clears the failure time and the remedy; a win over tor leaves both in
    // place.
    for (auto [carrier, clears] : {std::pair{"velcor", true}, std::pair{"tor", false}}) {
        RouteMemory m;
        // The flag decides whether the time is stored as engineFailedAt: the first call sets it to
        // 50, the second leaves it and moves only seenAt, to 60. Passing no remedy does not erase
        // the known one.
        m.record_engine_failure("n", true, Remedy::ech, 50);
        m.record_engine_failure("n", false, std::nullopt, 60); // keeps the earlier remedy and failure time
        EXPECT_EQ(m.networks["n"], (Entry{std::nullopt, 0, 50, Remedy::ech, 60}));
        m.record_win("n", carried_by(carrier), 70);
        const Entry& e = m.networks["n"];
        EXPECT_EQ(e.route->carrier, carrier);
        EXPECT_EQ(e.wonAt, 70u);
        EXPECT_EQ(e.seenAt, 70u);
        EXPECT_EQ(e.engineFailedAt.has_value(), !clears) << carrier;
        EXPECT_EQ(e.remedy.has_value(), !clears) << carrier;
    }
}

TEST(RouteMemoryFile, RecallAtAFixedNow) {
    constexpr std::uint64_t now = 10'000'000;
    const Route engine{"velcor", "masque", "h3", false, std::nullopt};
    struct Case {
        const char* name;
        std::optional<Route> route;
        // Unsigned, so the row with -50 holds 2^64 - 50, and now - won_ago wraps round to now +
        // 50. failed_ago is signed instead, and its -5 gives now + 5 directly.
        std::uint64_t won_ago; // negative ages stand in the future
        std::optional<std::int64_t> failed_ago;
        std::optional<Remedy> remedy;
        bool recalls_route;
    };
    // In these rows a velcor route is recalled when its win is less than 14 days old and no
    // failure lies within the last 6 hours, 21,600 seconds. At exactly either limit the time has
    // run out. A time in the future counts as recent, which keeps a win usable and lets a failure
    // block the route.
    const Case cases[] = {
        {"won a second short of 14 days", engine, 1'209'599, std::nullopt, std::nullopt, true},
        {"won exactly 14 days ago", engine, 1'209'600, std::nullopt, Remedy::fragment, false},
        {"won in the future", engine, static_cast<std::uint64_t>(-50), std::nullopt, std::nullopt, true},
        {"failed a second short of 6 hours", engine, 10, 21'599, Remedy::ech, false},
        {"failed exactly 6 hours ago", engine, 10, 21'600, std::nullopt, true},
        {"failed in the future", engine, 10, -5, std::nullopt, false},
        {"a Tor route", Route{"tor", std::nullopt, std::nullopt, false, std::nullopt}, 10, std::nullopt, Remedy::ech,
         false},
        {"no route, only a remedy", std::nullopt, 0, std::nullopt, Remedy::fragment, false},
    };
    for (const auto& c : cases) {
        RouteMemory m;
        Entry& e = m.networks["home"];
        e.route = c.route;
        e.wonAt = now - c.won_ago;
        if (c.failed_ago) e.engineFailedAt = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - *c.failed_ago);
        e.remedy = c.remedy;
        e.seenAt = 1; // long unseen: recall does not look at it
        const RouteMemory before = m;
        auto recalled = m.recall("home", now);
        EXPECT_EQ(recalled.route, c.recalls_route ? c.route : std::nullopt) << c.name;
        // The remedy comes back whatever becomes of the route, even beside a win that is too old.
        EXPECT_EQ(recalled.remedy, c.remedy) << c.name;
        EXPECT_EQ(m, before) << c.name;
    }
    EXPECT_EQ(RouteMemory{}.recall("elsewhere", now), RouteMemory::Recall{});
}

struct BackupCase {
    const char* text;
    const char* error; // nullptr: reads
};

TEST(ProxyBackupFile, VariantsAndWhatIsRefused) {
    // The platform tag may stand anywhere and unknown keys are skipped. The range of port depends
    // on the platform: gnome takes a signed 64-bit number, so -1 reads and 9223372036854775808,
    // which is 2^63, is one too many; macos takes 16 bits, so 65535 reads and 70000 does not.
    // 1e999 overflows while the number is parsed, but 1e308 fits a double and fails for its type.
    const BackupCase cases[] = {
        {R"({"platform":"windows","enabled":true,"server":"127.0.0.1:8080","bypass":"<local>"})", nullptr},
        {R"({"enabled":false,"server":"","bypass":"","extra":1,"platform":"windows"})", nullptr},
        {R"({"platform":"windows","enabled":true,"server":"s"})", "missing field `bypass`"},
        {R"({"platform":"Windows","enabled":true,"server":"s","bypass":""})",
         "unknown variant `Windows`, expected one of `windows`, `macos`, `gnome`, `kde`"},
        {R"({"enabled":true,"server":"s","bypass":""})", "missing field `platform`"},
        {R"({"platform":"windows","enabled":1,"server":"s","bypass":""})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"platform":"windows","platform":"windows","enabled":true,"server":"s","bypass":""})",
         "duplicate field `platform`"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":-1})", nullptr},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"platform":"macos","services":[{"name":"Wi-Fi","enabled":true,"host":"h","port":65535}]})", nullptr},
        {R"({"platform":"macos","services":[{"name":"Wi-Fi","enabled":true,"host":"h","port":70000}]})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"platform":"kde","fileExisted":true,"group":"[Proxy Settings]\nProxyType=0\n"})", nullptr},
        {R"({"platform":"kde","fileExisted":false,"group":""})", nullptr},
        {R"({"platform":"kde","group":""})", "missing field `fileExisted`"},
        {R"([])", "invalid type: sequence, expected internally tagged enum ProxyBackup"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":1e999})", "number overflow parsing '1e999'"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":-1e999})", "number overflow parsing '-1e999'"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":1e308})",
         "invalid type: floating point `1e+308`, expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto b = ProxyBackup::parse(c.text);
        if (c.error) {
            ASSERT_FALSE(b.ok());
            EXPECT_EQ(b.error(), c.error);
        } else {
            ASSERT_TRUE(b.ok()) << b.error();
            auto again = ProxyBackup::parse(b->to_text());
            ASSERT_TRUE(again.ok()) << again.error();
            EXPECT_EQ(*again, *b);
        }
    }
    EXPECT_FALSE(ProxyBackup::parse("not json").ok());
}

TEST(ProxyBackupFile, WindowsLayout) {
    ProxyBackup b{ProxyBackup::Windows{true, "127.0.0.1:8080", ""}};
    EXPECT_EQ(b.to_text(),
              "{\n  \"platform\": \"windows\",\n  \"enabled\": true,\n  \"server\": \"127.0.0.1:8080\",\n"
              "  \"bypass\": \"\"\n}");
    // The newlines inside group are escaped in the saved text, so the group stays one JSON string
    // on one line.
    ProxyBackup kde{ProxyBackup::Kde{true, "[Proxy Settings]\nProxyType=0\n"}};
    EXPECT_EQ(kde.to_text(),
              "{\n  \"platform\": \"kde\",\n  \"fileExisted\": true,\n"
              "  \"group\": \"[Proxy Settings]\\nProxyType=0\\n\"\n}");
    ProxyBackup mac{ProxyBackup::MacOs{}};
    EXPECT_EQ(mac.to_text(), "{\n  \"platform\": \"macos\",\n  \"services\": []\n}");
}

} // namespace
