/*
 * Drives the dispatcher from a command's name and JSON arguments to its single answer, covering
 * lookup, argument checks, the choice of thread and failures. Most tests go through a helper that
 * invokes, drains and then reads the answer, so a task has ended before its result is checked.
 * Some tests register small bodies of their own, while others register the real commands and act
 * on the supervisor held in the shared states. Where the timing of threads matters, a dispatcher
 * is built with its own way of starting tasks, which can refuse them or hold them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "support/fake_app.hpp"

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Kind;

namespace {

// No command is registered here: a test adds either the real set or its own bodies, so a name is
// known only if that test put it there.
struct DispatcherTest : ::testing::Test {
    testing_support::FakeApp app;
    commands::AppStates states = commands::create_states();
    commands::Dispatcher d{app, states};

    // Counts the answers and passes on only the first, because a second set_value on the promise
    // would throw inside the callback and hide the real fault. The count is read after drain, when
    // a late second answer from a task would have arrived.
    Answer call(const std::string& cmd, Json args) {
        std::promise<Answer> p;
        auto f = p.get_future();
        // A task answers from another thread while this one waits, so the counter is atomic.
        std::atomic<int> answers{0};
        d.invoke(cmd, std::move(args), [&](const Answer& a) {
            if (answers++ == 0) p.set_value(a);
        });
        d.drain();
        EXPECT_EQ(answers.load(), 1) << cmd << " must be answered exactly once";
        return f.get();
    }
};

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownOnesAreNotFound) {
    commands::register_commands(d);
    const Json info = call("runtime_info", Json::object()).value();
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["arch"], "x86_64");
    EXPECT_TRUE(info["systemProxy"] == "gnome" || info["systemProxy"] == "kde" || info["systemProxy"] == "file")
        << info.dump();
    // Near misses in case and spacing, and the empty name, must all fail. The name is put into the
    // text unchanged, so "" gives "Command  not found" with two spaces.
    for (std::string name : {"Runtime_info", "RUNTIME_INFO", "runtime_info ", "", "no_such_command"}) {
        auto a = call(name, Json::object());
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error(), "Command " + name + " not found");
    }
    EXPECT_EQ(call("resuming_full_tunnel", Json::object()).value(), Json(false));
}

TEST_F(DispatcherTest, ArgumentReadersAnswerTheInvalidArgsTexts) {
    // The three bodies return a reader's error as their own answer, so the table below sees the
    // reader's text exactly as a page would.
    d.add("take_bool", Kind::sync, [](const Call& c) -> Answer {
        auto v = commands::read_bool_arg(c, "enabled");
        if (!v) return std::move(v).take_error();
        return Json(*v);
    });
    d.add("take_limit", Kind::task, [](const Call& c) -> Answer {
        auto v = commands::read_u32_arg(c, "limit");
        if (!v) return std::move(v).take_error();
        return Json(*v);
    });
    d.add("take_text", Kind::sync, [](const Call& c) -> Answer {
        auto v = commands::read_string_arg(c, "region");
        if (!v) return std::move(v).take_error();
        return Json(*v);
    });

    struct Case {
        const char* cmd;
        const char* args;
        const char* answer; // JSON of the value, or the error text
        bool ok;
    };
    // The limits of u32 are tried from both sides: 4294967295 is 2^32 - 1 and passes, 4294967296
    // is one more and fails, as does -1. The JSON parser reads 1e3 as a floating point number, so
    // it is refused although its value is whole, and is shown as 1000.0. Unknown keys are ignored,
    // but a key in another case, such as "Region", counts as missing.
    const Case cases[] = {
        {"take_bool", R"({"enabled":true,"extra":1})", "true", true},
        {"take_bool", R"({})",
         "invalid args `enabled` for command `take_bool`: command take_bool missing required key enabled", false},
        {"take_bool", R"({"enabled":"true"})",
         "invalid args `enabled` for command `take_bool`: invalid type: string \"true\", expected a boolean", false},
        {"take_bool", R"({"enabled":null})",
         "invalid args `enabled` for command `take_bool`: invalid type: null, expected a boolean", false},
        {"take_limit", R"({"limit":0})", "0", true},
        {"take_limit", R"({"limit":4294967295})", "4294967295", true},
        {"take_limit", R"({"limit":-1})",
         "invalid args `limit` for command `take_limit`: invalid value: integer `-1`, expected u32", false},
        {"take_limit", R"({"limit":4294967296})",
         "invalid args `limit` for command `take_limit`: invalid value: integer `4294967296`, expected u32", false},
        {"take_limit", R"({"limit":2.5})",
         "invalid args `limit` for command `take_limit`: invalid type: floating point `2.5`, expected u32", false},
        {"take_limit", R"({"limit":1e3})",
         "invalid args `limit` for command `take_limit`: invalid type: floating point `1000.0`, expected u32", false},
        {"take_limit", R"({"limit":"8"})",
         "invalid args `limit` for command `take_limit`: invalid type: string \"8\", expected u32", false},
        {"take_limit", R"({"limit":[8]})",
         "invalid args `limit` for command `take_limit`: invalid type: sequence, expected u32", false},
        {"take_text", R"({"region":"DE"})", "\"DE\"", true},
        {"take_text", R"({"region":7})",
         "invalid args `region` for command `take_text`: invalid type: integer `7`, expected a string", false},
        {"take_text", R"({"Region":"DE"})",
         "invalid args `region` for command `take_text`: command take_text missing required key region", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        auto a = call(c.cmd, Json::parse(c.args));
        ASSERT_EQ(a.ok(), c.ok) << (a.ok() ? a.value().dump() : a.error());
        // Values are compared as JSON text, which is why the string DE is expected with its
        // quotes, while an error is compared as plain text.
        EXPECT_EQ(a.ok() ? a.value().dump() : a.error(), c.answer);
    }
}

TEST_F(DispatcherTest, SyncBodiesRunOnTheCallersThreadAndTasksElsewhere) {
    const auto caller = std::this_thread::get_id();
    // The bodies write these through references. Reading them below is sound because call returns
    // only after the answer has come through the promise.
    std::thread::id sync_thread, task_thread;
    d.add("s", Kind::sync, [&](const Call&) -> Answer {
        sync_thread = std::this_thread::get_id();
        return Json(nullptr);
    });
    d.add("t", Kind::task, [&](const Call&) -> Answer {
        task_thread = std::this_thread::get_id();
        return Json(nullptr);
    });
    (void)call("s", Json::object());
    (void)call("t", Json::object());
    EXPECT_EQ(sync_thread, caller);
    EXPECT_NE(task_thread, caller);
}

TEST_F(DispatcherTest, ABodyThatThrowsIsStillAnsweredOnce) {
    // The exception leaves the body on the task's thread, where an uncaught one would end the
    // whole program. The dispatcher has to catch it and turn its what() text into the answer.
    d.add("boom", Kind::task, [](const Call&) -> Answer { throw std::runtime_error("broken"); });
    auto a = call("boom", Json::object());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "internal error: broken");
}

// A carrier whose stop fails as a fault of ours would: by throwing.
struct BrokenCarrier final : core_supervisor::CarrierService {
    platform::Result<std::string> start(const CoreProfile&, const std::optional<std::string>&) override {
        throw std::runtime_error("carrier broke");
    }
    void stop() override { throw std::runtime_error("carrier broke"); }
    std::optional<core_supervisor::CarrierHop> socks_address() override { return std::nullopt; }
    // The carrier says it is not running, yet stop_core is expected to fail with its message, so
    // stop() has to be called whatever this returns.
    bool is_running() override { return false; }
    std::optional<std::string> exit_region() override { return std::nullopt; }
};

TEST_F(DispatcherTest, StartAndStopOfTheCoreNameTheJobThatDidNotFinish) {
    commands::register_commands(d);
    // Only psiphon is named; the other members of the argument keep their defaults.
    states.supervisor->wire({.psiphon = std::make_shared<BrokenCarrier>()});
    CoreProfile chained;
    chained.carriers.first = CarrierKind::psiphon; // a chained start stops the carriers
    const std::vector<std::pair<std::string, Json>> calls = {
        {"start_core", Json{{"profile", chained.to_json_value()}}},
        {"stop_core", Json::object()},
    };
    const std::string tail = " panicked with message \"carrier broke\"";
    for (const auto& [cmd, args] : calls) {
        SCOPED_TRACE(cmd);
        auto a = call(cmd, args);
        ASSERT_FALSE(a.ok());
        const std::string label = cmd == "start_core" ? "starting the core" : "stopping the core";
        // The text is checked at both ends, because what stands between "task " and " panicked" is
        // left open. For stop_core it must begin with "stopping the core did not finish: task "
        // and end with the carrier's own message in quotes. rfind with position 0 looks only at
        // the start of the string.
        EXPECT_EQ(a.error().rfind(label + " did not finish: task ", 0), 0u) << a.error();
        EXPECT_TRUE(a.error().ends_with(tail)) << a.error();
    }
}

// Without a thread for a task (the system's limit of threads reached), the
// call is answered with its "did not finish" text and the program goes on.
TEST_F(DispatcherTest, ATaskWhoseThreadCannotStartIsAnsweredAndTheProgramGoesOn) {
    int refused = 0;
    // The third argument takes over the starting of tasks. This one throws the error std::thread
    // gives when the system has no thread to spare, and never runs the task, so the answer has to
    // come from the dispatcher itself.
    commands::Dispatcher no_threads{app, states, [&](std::function<void()>) {
                                        ++refused;
                                        throw std::system_error(EAGAIN, std::generic_category());
                                    }};
    commands::register_commands(no_threads);
    // The wording for EAGAIN belongs to the system's library, so the expected text is built from
    // the same category and not written out.
    const std::string why = " could not be started: " + std::generic_category().message(EAGAIN);
    const std::pair<std::string, std::string> cases[] = {
        {"stop_core", "stopping the core"},
        {"set_psiphon_region", "changing the exit country"},
        {"chain_status", "chain_status"}, // no words of its own: its name
    };
    for (const auto& [cmd, label] : cases) {
        SCOPED_TRACE(cmd);
        std::optional<Answer> answer;
        int answers = 0;
        // The same arguments go to all three commands, though only the exit country needs a
        // region. A plain counter is enough, since no other thread is ever started.
        EXPECT_NO_THROW(no_threads.invoke(cmd, Json{{"region", "DE"}}, [&](const Answer& a) {
            ++answers;
            answer = a;
        }));
        no_threads.drain(); // nothing is left outstanding
        ASSERT_EQ(answers, 1);
        ASSERT_FALSE(answer->ok());
        EXPECT_EQ(answer->error().rfind(label + " did not finish: task ", 0), 0u) << answer->error();
        EXPECT_TRUE(answer->error().ends_with(why)) << answer->error();
    }
    // One refusal for each case: a failed start is not tried again.
    EXPECT_EQ(refused, 3);
    // Sync commands need no thread and still answer.
    bool answered = false;
    // There is no drain here, so the check below also shows that a sync command has answered by
    // the time invoke returns.
    no_threads.invoke("runtime_info", Json::object(), [&](const Answer& a) { answered = a.ok(); });
    EXPECT_TRUE(answered);
}

// The page's start and stop run on threads of their own, so the later call
// may run first: run every pair in reverse order, and the outcome is still
// that of the order the page asked in.
TEST_F(DispatcherTest, AStartAndAStopRunInReverseEndAsTheyWereAsked) {
    velcor_double::Session session(app.root() / "double");
    CoreProfile profile;
    profile.corePath = velcor_double::place(app.root() / "bin").string();
    // Port 0 lets the system choose a free port, so a port already in use cannot fail the test.
    profile.socksAddress = "127.0.0.1:0";
    const Json start{{"profile", profile.to_json_value()}};
    struct Case {
        const char* name;
        std::vector<std::string> asked;
        bool connected_after;
    };
    const Case cases[] = {{"start, then stop", {"start_core", "stop_core"}, false},
                          {"stop, then start", {"stop_core", "start_core"}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::function<void()>> queued;
        // Tasks are stored instead of started, so both calls have been made before either body
        // runs. The bodies then run in the wrong order, which leaves invoke as the only place
        // where the order of asking can be noted.
        commands::Dispatcher held{app, states, [&](std::function<void()> task) { queued.push_back(std::move(task)); }};
        commands::register_commands(held);
        std::vector<Answer> answers;
        for (const auto& cmd : c.asked)
            held.invoke(cmd, cmd == "start_core" ? start : Json::object(),
                        [&](const Answer& a) { answers.push_back(a); });
        ASSERT_EQ(queued.size(), 2u);
        // For "start, then stop" the stop's body runs first and the start's body second, and the
        // result must still be idle. For "stop, then start" the start's body runs first, and the
        // stop that follows must not end it.
        for (auto task = queued.rbegin(); task != queued.rend(); ++task) (*task)();
        held.drain();
        ASSERT_EQ(answers.size(), 2u);
        // Both cases share one supervisor, so it is stopped after these checks; otherwise a
        // connection left by one case would carry over.
        EXPECT_EQ(states.supervisor->connection_active(), c.connected_after);
        EXPECT_EQ(states.supervisor->status().state == "idle", !c.connected_after);
        (void)states.supervisor->stop_all();
    }
}

TEST_F(DispatcherTest, TasksRunAtTheSameTime) {
    // Holds the first task until the test lets it go. The future is shared because the body is
    // stored as a copyable function, and a plain future cannot be copied. If the test leaves
    // early, destroying the promise also wakes the task.
    std::promise<void> release;
    auto released = release.get_future().share();
    d.add("wait", Kind::task, [released](const Call&) -> Answer {
        released.wait();
        return Json("waited");
    });
    d.add("quick", Kind::task, [](const Call&) -> Answer { return Json("quick"); });
    std::promise<Answer> quick;
    d.invoke("wait", Json::object(), [](const Answer&) {});
    d.invoke("quick", Json::object(), [&](const Answer& a) { quick.set_value(a); });
    auto f = quick.get_future();
    // If tasks ran one after another, "quick" would wait behind a task that is released only
    // further down. The time limit turns that deadlock into a failure.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a blocked task held up another";
    EXPECT_EQ(f.get().value(), Json("quick"));
    release.set_value();
}

} // namespace
