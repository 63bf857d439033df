// route-memory.json and system-proxy-backup.json: what reads, what makes a
// file unreadable, the trimming rule and the saved layout.
#include <gtest/gtest.h>

#include <fstream>

#include "profile/stored.hpp"
#include "support/fake_app.hpp"

namespace {

Route carried_by(std::string carrier) {
    Route r;
    r.carrier = std::move(carrier);
    return r;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RouteMemoryFile, UnreadableTextsAreAnEmptyMemory) {
    const char* empty_ones[] = {
        "", "null", "{}", R"({"other":1})", "[]", "{", R"({"networks":[]})",
        R"({"networks":{"n":{"route":{"protocol":"masque"}}}})",                 // route without carrier
        R"({"networks":{"n":{"remedy":"ECH"}}})",                                // remedy in capitals
        R"({"networks":{"n":{"seenAt":-1}}})",                                   // negative time
        R"({"networks":{"n":{"seenAt":1,"seenAt":2}}})",                         // key given twice
        R"({"networks":{"n":{"route":{"carrier":"tor","fragment":"yes"}}}})",    // wrong type
        R"({"networks":{"n":[null,0,null,null,5]}})",                            // no array forms
    };
    for (auto text : empty_ones) EXPECT_EQ(RouteMemory::parse(text), RouteMemory{}) << text;
    testing_support::TempDir dir;
    EXPECT_EQ(RouteMemory::load(dir.path() / "missing.json"), RouteMemory{});
}

TEST(RouteMemoryFile, MissingKeysTakeTheirValues) {
    auto m = RouteMemory::parse(R"({"networks":{"n":{"seenAt":7,"x":1},"r":{"route":{"carrier":"velcor","y":[]}}}})");
    ASSERT_EQ(m.networks.size(), 2u);
    EXPECT_EQ(m.networks["n"], (Entry{std::nullopt, 0, std::nullopt, std::nullopt, 7}));
    EXPECT_EQ(m.networks["r"].route, (Route{"velcor", std::nullopt, std::nullopt, false, std::nullopt}));
}

TEST(RouteMemoryFile, SavedLayoutReadsBackAndReplacesTheFile) {
    RouteMemory m;
    m.networks["b"] = {Route{"velcor", "masque", "h2", true, "auto"}, 100, 90, Remedy::fragment, 100};
    m.networks["a"] = {std::nullopt, 0, std::nullopt, Remedy::ech, 5};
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
    ASSERT_TRUE(RouteMemory{}.save(path).ok());
    EXPECT_EQ(slurp(path), RouteMemory{}.to_text());
    m.networks.erase("a");
    ASSERT_TRUE(m.save(path).ok());
    EXPECT_EQ(RouteMemory::load(path), m);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh" / "route-memory.json.tmp"));

    // A folder in the way of the file: the system's reason, old file kept.
    auto blocked = dir.path() / "blocked.json";
    std::filesystem::create_directories(blocked.string() + ".tmp");
    auto failed = m.save(blocked);
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().empty());
}

TEST(RouteMemoryFile, TrimmingByAgeAndCount) {
    constexpr std::uint64_t now = 10'000'000;
    RouteMemory m;
    m.networks["exactly-14-days"].seenAt = now - 1'209'600;
    m.networks["just-younger"].seenAt = now - 1'209'599;
    m.networks["future"].seenAt = now + 50;
    m.record_win("new", carried_by("tor"), now);
    EXPECT_EQ(m.networks.count("exactly-14-days"), 0u);
    EXPECT_EQ(m.networks.count("just-younger"), 1u);
    EXPECT_EQ(m.networks.count("future"), 1u);

    RouteMemory full;
    for (int i = 0; i < 32; ++i) full.networks["net-" + std::to_string(100 + i)].seenAt = now - 100 + static_cast<std::uint64_t>(i);
    full.networks["net-131"].seenAt = now - 100;  // ties with net-100, sorts after it
    full.record_win("brand-new", carried_by("velcor"), now);
    EXPECT_EQ(full.networks.size(), 32u);
    EXPECT_EQ(full.networks.count("net-100"), 0u);
    EXPECT_EQ(full.networks.count("net-131"), 1u);
    EXPECT_EQ(full.networks.count("brand-new"), 1u);
}

TEST(RouteMemoryFile, WinsAndFailuresUpdateTheEntry) {
    for (auto [carrier, clears] : {std::pair{"velcor", true}, std::pair{"tor", false}}) {
        RouteMemory m;
        m.record_engine_failure("n", true, Remedy::ech, 50);
        m.record_engine_failure("n", false, std::nullopt, 60);  // keeps the earlier remedy and failure time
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

struct BackupCase {
    const char* text;
    const char* error;  // nullptr: reads
};

TEST(ProxyBackupFile, VariantsAndWhatIsRefused) {
    const BackupCase cases[] = {
        {R"({"platform":"windows","enabled":true,"server":"127.0.0.1:8080","bypass":"<local>"})", nullptr},
        {R"({"enabled":false,"server":"","bypass":"","extra":1,"platform":"windows"})", nullptr},
        {R"({"platform":"windows","enabled":true,"server":"s"})", "missing field `bypass`"},
        {R"({"platform":"Windows","enabled":true,"server":"s","bypass":""})",
         "unknown variant `Windows`, expected one of `windows`, `macos`, `gnome`"},
        {R"({"enabled":true,"server":"s","bypass":""})", "missing field `platform`"},
        {R"({"platform":"windows","enabled":1,"server":"s","bypass":""})", "invalid type: integer `1`, expected a boolean"},
        {R"({"platform":"windows","platform":"windows","enabled":true,"server":"s","bypass":""})", "duplicate field `platform`"},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":-1})", nullptr},
        {R"({"platform":"gnome","mode":"manual","host":"h","port":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"platform":"macos","services":[{"name":"Wi-Fi","enabled":true,"host":"h","port":65535}]})", nullptr},
        {R"({"platform":"macos","services":[{"name":"Wi-Fi","enabled":true,"host":"h","port":70000}]})",
         "invalid value: integer `70000`, expected u16"},
        {R"([])", "invalid type: sequence, expected internally tagged enum ProxyBackup"},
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
    ProxyBackup mac{ProxyBackup::MacOs{}};
    EXPECT_EQ(mac.to_text(), "{\n  \"platform\": \"macos\",\n  \"services\": []\n}");
}

}  // namespace
