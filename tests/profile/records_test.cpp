// The status, log and result records as the page receives them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "profile/records.hpp"

namespace {

// The whole text is compared, so key order counts as well as values. Facts not yet known are
// written as null rather than left out, while the address, the attempt counters and blocking have
// real values even when idle.
TEST(Records, IdleStatusIsTheGoldenText) {
    EXPECT_EQ(compact_json(core_status_reply(CoreStatus::idle())),
              R"({"state":"idle","pid":null,"corePath":null,"version":null,"transport":null,"endpoint":null,)"
              R"("socksAddress":"127.0.0.1:1819","latencyMs":null,"startedAt":null,"lastError":null,)"
              R"("statusMessage":null,"attempt":0,"maxAttempts":8,"blocking":false})");
}

TEST(Records, LatencyIsNullWhenNotFiniteAndKeepsItsFraction) {
    // JSON has no form for NaN or infinity, so these become null. The comma after the numbers
    // marks where they end: 0.1 written as 0.10000000000000001 would not match "0.1,". 42.0 must
    // keep its ".0".
    const std::pair<double, const char*> cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), R"("latencyMs":null)"},
        {std::numeric_limits<double>::infinity(), R"("latencyMs":null)"},
        {-std::numeric_limits<double>::infinity(), R"("latencyMs":null)"},
        {42.0, R"("latencyMs":42.0,)"},
        {0.1, R"("latencyMs":0.1,)"},
    };
    for (auto [value, expected] : cases) {
        CoreStatus s;
        s.latencyMs = value;
        EXPECT_NE(compact_json(core_status_reply(s)).find(expected), std::string::npos) << value;
    }
}

TEST(Records, TextsAreEscapedOnlyWhereJsonNeedsIt) {
    // Holds one of each kind: a quote, a backslash, a line feed, a letter outside ASCII and a
    // control character without a short escape.
    LogEntry e{1700000000123, "stdout", "info", "say \"hi\" \\ now\nnext \u00e9 \x01"};
    std::string text = compact_json(write_log_entries({e}));
    EXPECT_EQ(text, R"([{"timestamp":1700000000123,"stream":"stdout","level":"info",)"
                    R"("message":"say \"hi\" \\ now\nnext )"
                    "\u00e9"
                    R"( \u0001"}])");
    // A core line that is not UTF-8 still gives valid JSON, never an exception.
    e.message = "bad \xff\xfe byte";
    // Writing and parsing both happen inside the macro, so a throw from either one fails the test.
    // The bytes ff and fe never occur in UTF-8.
    EXPECT_NO_THROW(platform::Json::parse(compact_json(write_log_entry(e))));
}

// Passing {} gives a record with its default values, which shows that unset fields appear as null
// and empty lists as [].
TEST(Records, ResultRecordsKeepKeyOrderAndNulls) {
    EXPECT_EQ(compact_json(write_lan_share_status({})), R"({"running":false,"address":null,"open":false})");
    EXPECT_EQ(compact_json(write_psiphon_status({})),
              R"({"state":"idle","pid":null,"socksPort":null,"exitRegion":null,"availableRegions":[],)"
              R"("lastError":null,"statusMessage":null})");
    EXPECT_EQ(compact_json(write_tor_status({})),
              R"({"state":"idle","pid":null,"socksPort":null,"bootstrap":0,"bootstrapSummary":null,"lastError":null})");
    EXPECT_EQ(compact_json(write_chain_status({true, "127.0.0.1:7890"})),
              R"({"running":true,"address":"127.0.0.1:7890"})");
    EXPECT_EQ(compact_json(write_core_info({false, std::nullopt, std::nullopt, "no core"})),
              R"({"available":false,"path":null,"version":null,"message":"no core"})");
    EXPECT_EQ(compact_json(write_scan_result({{}, "h2", false})),
              R"({"candidates":[],"transport":"h2","fellBack":false})");
    EXPECT_EQ(compact_json(write_scan_result({{{"[2606:4700::1]:443", 12}}, "h3", true})),
              R"({"candidates":[{"peer":"[2606:4700::1]:443","rttMs":12}],"transport":"h3","fellBack":true})");
    // Doubles keep their fraction and the byte count stays an integer. The numbers agree: 5000000
    // bytes * 8 / 5 s = 8 Mbit/s.
    EXPECT_EQ(compact_json(write_speed_result({8.0, 5000000, 5.0})), R"({"mbps":8.0,"bytes":5000000,"seconds":5.0})");
    EXPECT_EQ(compact_json(write_exit_info({"192.0.2.7", "??", "", false, true, false})),
              R"({"ip":"192.0.2.7","country":"??","colo":"","warp":false,"gateway":true,"chained":false})");
    // A delay of 0 and an empty unusableKind are written as null, while 35 and "quic" pass
    // through. Other records differ: the empty colo above stays "".
    EXPECT_EQ(compact_json(write_chain_nodes(
                  {{"n", "s", "vmess", 0, std::nullopt, ""}, {"m", "s", "trojan", 35, "no", "quic"}})),
              R"([{"name":"n","source":"s","kind":"vmess","delay":null,"unusable":null,"unusableKind":null},)"
              R"({"name":"m","source":"s","kind":"trojan","delay":35,"unusable":"no","unusableKind":"quic"}])");
    // The outcome is a bare JSON string, not an object.
    EXPECT_EQ(compact_json(write_identity_outcome(IdentityFileOutcome::cancelled)), R"("cancelled")");
    EXPECT_EQ(compact_json(write_text_list({})), "[]");
}

TEST(Records, HexLower) {
    // Each byte gives two digits, high half first: 15 is 0f, 16 is 10. Without the leading zero,
    // neighbouring bytes could not be told apart.
    const std::uint8_t four[] = {0, 15, 16, 255};
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(four)), "000f10ff");
    EXPECT_EQ(hex_lower(std::string_view("\n")), "0a");
    EXPECT_EQ(hex_lower(std::string_view()), "");
}

} // namespace
