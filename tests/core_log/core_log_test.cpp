// The program's log on its own: each pass of the emitter starts its byte
// bound afresh, a long message is cut between two characters, and what
// waits when the emitter ends still reaches core.log.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core_log/core_log.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "support/fake_app.hpp"

namespace {

using testing_support::FakeApp;

std::vector<std::string> messages_in(const std::filesystem::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

std::vector<std::string> sent(FakeApp& app) {
    std::vector<std::string> out;
    for (const auto& e : app.events())
        if (e.name == "core-logs")
            for (const auto& entry : e.payload) out.push_back(entry["message"]);
    return out;
}

bool was_sent(FakeApp& app, const std::string& message) {
    return app.wait_for_event([&](const auto& e) {
        if (e.name != "core-logs") return false;
        for (const auto& entry : e.payload)
            if (entry["message"] == message) return true;
        return false;
    });
}

// Before, the emitter ended without a last pass: the lines of the program's
// last moment (the stop, whether the proxy was put back) never reached
// core.log. Each end writes what came since the one before.
TEST(CoreLog, WhatWaitsAtTheEndStillReachesCoreLog) {
    FakeApp app(1.0);
    app.mutable_timings().log_emitter_period = std::chrono::hours(1); // no pass comes by itself
    const auto file = app.paths().log_dir / "core.log";
    core_log::CoreLog log;
    ASSERT_TRUE(log.start_emitter(app, nullptr));
    log.push("supervisor", "info", "stopping");
    log.push("supervisor", "info", "system proxy restored");
    log.stop_emitter();
    EXPECT_EQ(messages_in(file), (std::vector<std::string>{"stopping", "system proxy restored"}));
    // A line logged after that end (a thread that outlived it) goes at the next.
    log.push("supervisor", "warn", "late");
    log.stop_emitter();
    EXPECT_EQ(messages_in(file), (std::vector<std::string>{"stopping", "system proxy restored", "late"}));
    EXPECT_TRUE(sent(app).empty()) << "the page is sent nothing at the end";
}

// The waiting list's bound in bytes holds for one pass: the next pass
// keeps its own lines, all of them, however much the one before carried.
// Before, a count that was never reset kept about one line a pass once a
// mebibyte had gone through.
TEST(CoreLog, EachPassKeepsItsOwnLinesWhateverTheLastCarried) {
    FakeApp app;
    core_log::CoreLog log;
    ASSERT_TRUE(log.start_emitter(app, nullptr));
    const std::string long_text(100 * 1024, 'x');
    for (int i = 0; i < 12; ++i) log.push("stdout", "info", long_text);
    log.push("stdout", "info", "first pass");
    ASSERT_TRUE(was_sent(app, "first pass"));
    const auto before = sent(app).size();
    // A fifth of the bound: room for all of them in any pass.
    const std::string padding(2 * 1024, 'y');
    const int lines = 100;
    for (int i = 0; i < lines; ++i) log.push("stdout", "info", std::to_string(i) + padding);
    ASSERT_TRUE(was_sent(app, std::to_string(lines - 1) + padding));
    const auto all = sent(app);
    const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(after.size(), static_cast<std::size_t>(lines)) << after.front().substr(0, 80);
    for (int i = 0; i < lines; ++i) EXPECT_EQ(after[static_cast<std::size_t>(i)], std::to_string(i) + padding);
}

// A message past the bound is cut before the character that would cross
// it, whatever its length, and says so; the text stays UTF-8.
TEST(CoreLog, ALongMessageIsCutBetweenTwoCharacters) {
    const std::size_t bound = 128 * 1024;
    const std::string marker(platform::kLineCutMarker);
    struct Case {
        std::string character;
        std::size_t before; // ASCII bytes before it
    };
    std::vector<Case> cases;
    for (const std::string c : {"\u00e9", "\u20ac", "\U0001F600"})
        for (std::size_t inside = 1; inside < c.size(); ++inside) cases.push_back({c, bound - inside});
    cases.push_back({"\u20ac", bound});     // it would begin just past the bound
    cases.push_back({"\u20ac", bound - 3}); // it ends at the bound and fits
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.character.size()) + "-byte character after " + std::to_string(c.before));
        core_log::CoreLog log;
        log.push("stdout", "info", std::string(c.before, 'a') + c.character + std::string(1000, 'b'));
        const std::string kept = log.entries().back().message;
        EXPECT_TRUE(platform::is_valid_utf8(kept));
        ASSERT_TRUE(kept.ends_with(marker));
        const std::string text = kept.substr(0, kept.size() - marker.size());
        const bool fits = c.before + c.character.size() <= bound;
        EXPECT_EQ(text, std::string(c.before, 'a') + (fits ? c.character : "") +
                            std::string(fits ? bound - c.before - c.character.size() : 0, 'b'));
    }
}

} // namespace
