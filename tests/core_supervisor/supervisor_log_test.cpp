// The program's log: history ring, pending list, the emitter's batches,
// core.log lines and its rotation, the bounds in bytes.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace {

using testing_support::FakeApp;

// A missing file gives an empty list rather than an error, so callers can poll for a log that does
// not exist yet. The file is read afresh on each call.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t count_events(FakeApp& app, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : app.events())
        if (e.name == name) ++n;
    return n;
}

bool logs_event_has(const testing_support::RecordedEvent& e, const std::string& message) {
    if (e.name != "core-logs") return false;
    for (const auto& entry : e.payload)
        if (entry["message"] == message) return true;
    return false;
}

TEST(SupervisorLog, HistoryKeepsTheLastThousandOldestFirst) {
    CoreSupervisor sup;
    for (int i = 0; i < 1001; ++i) sup.push_log("supervisor", "info", "line " + std::to_string(i));
    const auto logs = sup.log().entries();
    ASSERT_EQ(logs.size(), 1000u);
    EXPECT_EQ(logs.front().message, "line 1");
    EXPECT_EQ(logs.back().message, "line 1000");
    // Timestamps are in milliseconds since 1970: the bound lies in 2020, and a value in seconds
    // would fall far below it.
    EXPECT_GT(logs.back().timestamp, 1'600'000'000'000u);
}

// Flattens the batches in the order they were sent, so a test can check the sequence without
// knowing how the passes split it.
std::vector<std::string> sent_messages(FakeApp& app) {
    std::vector<std::string> sent;
    for (const auto& e : app.events())
        if (e.name == "core-logs")
            for (const auto& entry : e.payload) sent.push_back(entry["message"]);
    return sent;
}

// The number a "left out" note gives, or nothing for any other line.
std::optional<std::size_t> left_out(const std::string& message) {
    // "1 log line was left out here: ..." gives 1. The phrase is checked before the conversion
    // because std::stoul throws on text that does not start with a number.
    const auto space = message.find(' ');
    if (space == std::string::npos || message.find(" left out here: ") == std::string::npos) return std::nullopt;
    return std::stoul(message.substr(0, space));
}

TEST(SupervisorLog, FullPendingListDropsTheOldestAndSaysHowMany) {
    FakeApp app;
    CoreSupervisor sup;
    // All lines are pushed before the emitter starts, so nothing drains the pending list and the
    // 1001st has to displace the oldest.
    for (int i = 0; i < 1001; ++i) sup.push_log("supervisor", "info", "line " + std::to_string(i));
    sup.start_log_emitter(app);
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "line 1000"); }));
    // A line from a later pass shows that the drop is reported once: a repeated note would raise
    // the total above 1002.
    sup.push_log("supervisor", "info", "marker");
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "marker"); }));

    const auto sent = sent_messages(app);
    ASSERT_EQ(sent.size(), 1002u); // the note, the newest 1000, then the marker
    EXPECT_EQ(sent[0], "1 log line was left out here: they came faster than they could be written");
    EXPECT_EQ(sent[1], "line 1");
    EXPECT_EQ(sent[1000], "line 1000");
    EXPECT_EQ(sent[1001], "marker");
    EXPECT_EQ(sup.log().entries().back().message, "marker");

    // The file is polled because its lines may land after the event that carries the same entries.
    ASSERT_TRUE(
        testing_support::eventually([&] { return file_lines(app.paths().log_dir / "core.log").size() == 1002; }));
    const auto lines = file_lines(app.paths().log_dir / "core.log");
    // The note itself goes to the file as a supervisor warning, ahead of the lines that survived.
    EXPECT_NE(lines[0].find(" [supervisor/warn] 1 log line was left out here"), std::string::npos);
    // Cutting at the first space removes the timestamp, so the rest can be compared exactly.
    EXPECT_EQ(lines[1000].substr(lines[1000].find(' ')), " [supervisor/info] line 1000");
    EXPECT_EQ(lines[1001].substr(lines[1001].find(' ')), " [supervisor/info] marker");
}

// Lines of a mebibyte, as a faulty core prints them: what is kept, each event
// and core.log stay within their bounds in bytes, every line is accounted
// for, and the last one arrives.
TEST(SupervisorLog, LongLinesAreBoundInBytesEverywhere) {
    const std::size_t mib = 1024 * 1024;
    // Every numbered line is well over the 128 KiB at which a message is cut. Even after the cut,
    // 200 of them come to about 25 MiB, many times what the history may keep.
    const std::string huge(mib, 'x');
    struct Case {
        const char* what;
        bool emitter_first; // else every line waits before the first pass
    };
    // The two orders strain different places: with the emitter running, lines drain as they come
    // and core.log grows; without it, all 201 compete for the pending list.
    for (const Case c : {Case{"while the emitter runs", true}, Case{"before the first pass", false}}) {
        SCOPED_TRACE(c.what);
        FakeApp app;
        CoreSupervisor sup;
        if (c.emitter_first) sup.start_log_emitter(app);
        const int lines = 200;
        for (int i = 0; i < lines; ++i) sup.push_log("stdout", "info", std::to_string(i) + " " + huge);
        sup.push_log("stdout", "info", "last");
        if (!c.emitter_first) sup.start_log_emitter(app);
        // "last" is the newest line, so once it has arrived every earlier one was either sent or
        // counted in a note.
        ASSERT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "last"); }));

        std::size_t kept = 0;
        for (const auto& entry : sup.log().entries()) kept += entry.message.size();
        // About 2 MiB of text may stay in the history, with 64 KiB of slack. That is some sixteen
        // cut lines, so the limit in bytes takes hold long before the thousand entries.
        EXPECT_LE(kept, 2 * mib + 64 * 1024);
        EXPECT_EQ(sup.log().entries().back().message, "last");
        std::size_t arrived = 0, noted = 0;
        for (const auto& e : app.events()) {
            if (e.name != "core-logs") continue;
            // Measured on the serialized payload, so field names and quoting count too.
            EXPECT_LE(e.payload.dump().size(), mib + 128 * 1024);
            for (const auto& entry : e.payload) {
                const std::string message = entry["message"];
                // The marker is added after the cut, so a shortened message may exceed 128 KiB by
                // the marker's length.
                EXPECT_LE(message.size(), 128 * 1024 + platform::kLineCutMarker.size());
                // A note stands for as many lines as it names, any other entry for one. If 20
                // lines arrived, the notes would have to add up to 181 to reach the 201 pushed.
                if (auto n = left_out(message)) noted += *n;
                else ++arrived;
            }
        }
        EXPECT_EQ(arrived + noted, static_cast<std::size_t>(lines + 1));
        // Only when all lines wait together is a drop certain. With the emitter running, how many
        // are lost depends on timing, so the test asks only that the sum is right.
        if (!c.emitter_first) {
            EXPECT_GT(noted, 0u);
        }
        const auto log = app.paths().log_dir / "core.log";
        // The size is checked first because back() needs at least one line.
        ASSERT_TRUE(testing_support::eventually(
            [&] { return file_lines(log).size() > 0 && file_lines(log).back().ends_with("] last"); }));
        // Rotation sets in above 2 MiB, so the bound leaves a further mebibyte for what is written
        // past that mark.
        EXPECT_LE(std::filesystem::file_size(log), 3 * mib);
        if (c.emitter_first) {
            EXPECT_TRUE(std::filesystem::exists(app.paths().log_dir / "core.previous.log"));
        }
    }
}

TEST(SupervisorLog, StatusChangesBetweenPassesGiveOneEventWithTheLaterStatus) {
    FakeApp app;
    CoreSupervisor sup;
    // Both changes come before the first pass, so only the later status is left to send; "first"
    // must not appear in any event.
    sup.set_searching(true, "first");
    sup.set_searching(true, "second");
    sup.start_log_emitter(app);
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return e.name == "core-status"; }));
    // Later passes have nothing new: a log line sent afterwards proves they ran.
    sup.push_log("supervisor", "info", "after");
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "after"); }));
    // The wait above puts this line in a separate pass, which is why exactly two core-logs events
    // are expected below.
    sup.push_log("supervisor", "info", "after again");
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "after again"); }));

    EXPECT_EQ(count_events(app, "core-status"), 1u);
    EXPECT_EQ(count_events(app, "core-logs"), 2u); // passes without entries send none
    for (const auto& e : app.events())
        if (e.name == "core-status") {
            EXPECT_EQ(e.payload["state"], "scanning");
            EXPECT_EQ(e.payload["statusMessage"], "second");
        }
}

// A status that reaches or leaves "connected" is not held back for the
// emitter's batching: the page must know at once that traffic stopped
// flowing. A change that leaves the state alone still rides the next pass.
TEST(SupervisorLog, ANewStateReachesThePageWithoutWaitingForThePass) {
    FakeApp app;
    // With an hour between passes, an event that arrives during the test cannot come from the
    // regular timer. The period has to be set before the emitter starts.
    app.mutable_timings().log_emitter_period = std::chrono::hours(1);
    CoreSupervisor sup;
    auto& in = core_supervisor::inner_of(sup);
    sup.start_log_emitter(app);
    const auto last_state = [&] {
        std::string last;
        for (const auto& e : app.events())
            if (e.name == "core-status") last = e.payload["state"];
        return last;
    };
    for (const char* state : {"connecting", "connected", "reconnecting", "connected", "idle"}) {
        // Counted before the change, so an older event cannot pass for the new one: "connected"
        // comes up twice in this list.
        const std::size_t seen = count_events(app, "core-status");
        in.change_status([&](CoreStatus& s) { s.state = state; });
        ASSERT_TRUE(testing_support::eventually([&] {
            return count_events(app, "core-status") > seen && last_state() == state;
        })) << state;
    }
    // A latency alone waits for the pass; the state that follows takes it along.
    const std::size_t seen = count_events(app, "core-status");
    // The latency change alone must not wake the emitter. If it did, it would send an event of its
    // own and the count below would be seen + 2 instead of seen + 1.
    in.change_status([](CoreStatus& s) { s.latencyMs = 70.0; });
    in.change_status([](CoreStatus& s) { s.state = "connecting"; });
    ASSERT_TRUE(testing_support::eventually([&] { return last_state() == "connecting"; }));
    EXPECT_EQ(count_events(app, "core-status"), seen + 1);
}

// The log says when traffic started to flow, once each time the status the
// page is shown turns connected: not again while it stays so.
TEST(SupervisorLog, EachTurnToConnectedIsSaidOnce) {
    FakeApp app;
    CoreSupervisor sup;
    auto& in = core_supervisor::inner_of(sup);
    sup.start_log_emitter(app);
    struct Step {
        const char* state;
        std::optional<double> latency;
    };
    // The state enters "connected" at the second and the fifth step, hence the 2 expected below.
    // The third and sixth change only the latency, which makes a new event without a new turn.
    const Step steps[] = {{"connecting", {}},   {"connected", {}},   {"connected", 80.0},
                          {"reconnecting", {}}, {"connected", 95.0}, {"connected", 90.0}};
    for (const auto& step : steps) {
        const std::size_t seen = count_events(app, "core-status");
        in.change_status([&](CoreStatus& s) {
            s.state = step.state;
            s.latencyMs = step.latency;
            s.socksAddress = "127.0.0.1:1900";
        });
        // Each step waits for its own event. Without that, "reconnecting" could be merged with the
        // "connected" after it, and the second turn would go unseen.
        ASSERT_TRUE(testing_support::eventually([&] { return count_events(app, "core-status") > seen; }));
    }
    sup.push_log("supervisor", "info", "after");
    ASSERT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "after"); }));
    std::size_t said = 0;
    for (const auto& e : sup.log().entries())
        if (e.message == "connected: the proxy at 127.0.0.1:1900 carries traffic") {
            EXPECT_EQ(e.stream, "supervisor");
            EXPECT_EQ(e.level, "info");
            ++said;
        }
    EXPECT_EQ(said, 2u);
    std::size_t in_file = 0;
    for (const auto& line : file_lines(app.paths().log_dir / "core.log"))
        if (line.find("[supervisor/info] connected: the proxy at 127.0.0.1:1900") != std::string::npos) ++in_file;
    EXPECT_EQ(in_file, 2u);
}

TEST(SupervisorLog, CoreLogIsRotatedOnlyWhenOverTwoMebibytes) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit itself, 2 * 1024 * 1024 = 2,097,152 bytes, still stays in place; one byte more is
    // rotated.
    for (const Case c : {Case{2'097'152, false}, Case{2'097'153, true}}) {
        SCOPED_TRACE(c.size);
        FakeApp app;
        std::filesystem::create_directories(app.paths().log_dir);
        const auto log = app.paths().log_dir / "core.log";
        const auto previous = app.paths().log_dir / "core.previous.log";
        // "older" marks the previous file, so the test can tell whether it was replaced or left
        // alone.
        std::ofstream(previous) << "older\n";
        std::ofstream(log) << std::string(c.size, 'x');

        CoreSupervisor sup;
        sup.start_log_emitter(app);
        sup.push_log("stderr", "warn", "fresh");
        ASSERT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "fresh"); }));
        ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(log); }));
        if (c.rotated) {
            // The old log was moved whole, over the earlier previous file, before the new line was
            // written: its size is unchanged and "fresh" stands alone in core.log.
            EXPECT_EQ(std::filesystem::file_size(previous), c.size);
            const auto lines = file_lines(log);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(" [stderr/warn] fresh"), std::string::npos);
        } else {
            EXPECT_EQ(file_lines(previous), std::vector<std::string>{"older"});
            // Without rotation the line is appended to the old content, so the file can only grow.
            EXPECT_GT(std::filesystem::file_size(log), c.size);
        }
    }
}

// What the log tells (where the user went, and when) is theirs alone: a
// new log and its folder, and the files an older version left open to all.
TEST(SupervisorLog, TheLogIsTheUsersAlone) {
    namespace fs = std::filesystem;
    // Read and write for the owner, 0600. The folder needs the execute bit as well, to be entered,
    // so 0700 is expected there.
    const auto own = fs::perms::owner_read | fs::perms::owner_write;
    for (const bool older_files : {false, true}) {
        SCOPED_TRACE(older_files ? "files of an older version" : "a new log");
        FakeApp app;
        const auto log = app.paths().log_dir / "core.log";
        const auto previous = app.paths().log_dir / "core.previous.log";
        if (older_files) {
            fs::create_directories(app.paths().log_dir);
            // The folder starts at 0755 and both files at 0644, so the checks below pass only if
            // existing permissions are tightened, not merely set at creation.
            fs::permissions(app.paths().log_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
            for (const auto& f : {log, previous}) {
                std::ofstream(f) << "older\n";
                fs::permissions(f, own | fs::perms::group_read | fs::perms::others_read);
            }
        }
        CoreSupervisor sup;
        sup.start_log_emitter(app);
        sup.push_log("supervisor", "info", "where the user went");
        // The older file already holds one line, so the new entry makes two; it is appended, not
        // written over the old text.
        ASSERT_TRUE(testing_support::eventually([&] { return file_lines(log).size() == (older_files ? 2u : 1u); }));
        EXPECT_EQ(fs::status(app.paths().log_dir).permissions() & fs::perms::mask, fs::perms::owner_all);
        EXPECT_EQ(fs::status(log).permissions() & fs::perms::mask, own);
        if (older_files) {
            // core.previous.log gets no new line in this run, so its permissions have to be
            // corrected on their own.
            EXPECT_EQ(fs::status(previous).permissions() & fs::perms::mask, own);
        }
    }
}

TEST(SupervisorLog, WithoutAWritableLogFolderEntriesStillReachThePage) {
    FakeApp app;
    std::ofstream(app.root() / "not-a-folder") << "x";
    // The folder's parent is a regular file, so it cannot be created whatever rights the test runs
    // with; permission bits alone would not stop root.
    app.mutable_paths().log_dir = app.root() / "not-a-folder" / "logs";
    CoreSupervisor sup;
    sup.start_log_emitter(app);
    sup.push_log("supervisor", "info", "still sent");
    EXPECT_TRUE(app.wait_for_event([](const auto& e) { return logs_event_has(e, "still sent"); }));
}

} // namespace

namespace {

TEST(SupervisorStatus, SearchingAndDisconnectedGuardsByState) {
    const std::vector<std::string> states = {"idle",      "starting",     "scanning", "connecting",
                                             "connected", "reconnecting", "error"};
    for (const auto& state : states) {
        SCOPED_TRACE(state);
        CoreSupervisor sup;
        auto& in = core_supervisor::inner_of(sup);
        {
            std::lock_guard lock(in.status_mutex);
            in.status.state = state;
        }
        // Of the seven states only these two count as disconnected. Scanning and reconnecting are
        // refused too, with the caller's own text as the error.
        const bool stopped = state == "idle" || state == "error";
        EXPECT_EQ(sup.require_disconnected("disconnect first").ok(), stopped);
        if (!stopped) {
            EXPECT_EQ(sup.require_disconnected("disconnect first").error(), "disconnect first");
        }
        EXPECT_EQ(sup.connected_socks_address().has_value(), state == "connected");

        sup.set_searching(true, "racing");
        const auto s = sup.status();
        // Searching takes over from every state except connected, even from idle and error, so a
        // search cannot hide a tunnel that is up.
        EXPECT_EQ(s.state, state == "connected" ? "connected" : "scanning");
        EXPECT_EQ(s.statusMessage.has_value(), state != "connected");
        // The direct write above does not raise this flag, so it shows whether set_searching
        // changed the status: on a connected one it must leave nothing to send.
        EXPECT_EQ(in.status_dirty.load(), state != "connected");
    }
    CoreSupervisor sup;
    // The engine takes the profile's port, or the default when it names none.
    CoreProfile odd;
    odd.socksAddress = "somewhere";
    EXPECT_EQ(core_supervisor::chain_start_for(odd, std::nullopt, false).socks_port, 1819);
    odd.socksAddress = "127.0.0.1:2000";
    EXPECT_EQ(core_supervisor::chain_start_for(odd, std::nullopt, false).socks_port, 2000);
    // With nothing claimed, no token finds a child and there is nothing to cancel.
    EXPECT_EQ(sup.scans().reap_child(1), std::nullopt);
    EXPECT_FALSE(sup.scans().cancel());
}

// A scan holds the slot from before its process starts: a second one is
// refused without a process of its own, and a cancel that comes while the
// process starts still ends it.
TEST(SupervisorScan, TheSlotIsClaimedBeforeTheProcessStarts) {
    CoreSupervisor sup;
    auto first = sup.scans().claim();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(sup.scans().claim().error(), "a scan is already running");
    // True although no process is registered yet: the cancel is remembered on the claim and takes
    // effect when the child is handed over.
    EXPECT_TRUE(sup.scans().cancel());
    platform::ProcessSpec sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"30"};
    auto child = platform::spawn(sleeper);
    ASSERT_TRUE(child.ok()) << child.error();
    // The pid is read now because the child is moved into register_child below, which leaves
    // nothing to ask afterwards.
    const pid_t pid = (*child)->pid();
    auto registered = sup.scans().register_child(*first, std::move(*child));
    EXPECT_EQ(registered.error(), "the scan was cancelled");
    EXPECT_EQ(registered.error_kind(), platform::ErrorKind::scan_cancelled);
    // Signal 0 only asks whether the process exists. An ended but unreaped child would still be
    // found, so ESRCH shows that it was waited for as well.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "ended and reaped";
    EXPECT_EQ(sup.scans().reap_child(*first), std::nullopt);

    // The slot is free again; the cancelled scan cannot take the next one's process.
    auto second = sup.scans().claim();
    ASSERT_TRUE(second.ok());
    // Tokens must differ between claims: the late caller of the first scan still holds its own and
    // would otherwise reach the second scan's process.
    EXPECT_NE(*second, *first);
    child = platform::spawn(sleeper);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(sup.scans().register_child(*second, std::move(*child)).ok());
    EXPECT_EQ(sup.scans().reap_child(*first), std::nullopt);
    // False is not the same as no value: the sleeper is registered under this token and still
    // running. The stale token just above gets no value at all.
    EXPECT_EQ(sup.scans().reap_child(*second), false);
    // Cancelling a registered scan ends it and empties the slot, so the token finds nothing
    // afterwards and a second cancel answers false.
    EXPECT_TRUE(sup.scans().cancel());
    EXPECT_EQ(sup.scans().reap_child(*second), std::nullopt);
    EXPECT_FALSE(sup.scans().cancel());
}

} // namespace
