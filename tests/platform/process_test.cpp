#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_app.hpp"

using namespace std::chrono_literals;
using platform::ProcessSpec;
using platform::run_captured;

namespace {

ProcessSpec sh(const std::string& script, std::vector<std::string> extra = {}) {
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script, "sh"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    return s;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, ArgumentsReachTheChildLiterallyWithNoShellInBetween) {
    auto c = run_captured(sh("printf '%s|' \"$@\"", {"a b", "$(touch /tmp/x)", "'q'", ""}), 10s);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->out, "a b|$(touch /tmp/x)|'q'||");
    EXPECT_TRUE(c->status.success());
}

TEST(Process, EnvironmentIsSetAndRemovedAndTheFolderChosen) {
    ::setenv("CORBELLANE_TEST_DROP", "secret", 1);
    testing_support::TempDir dir;
    auto launch = sh("printf '%s:%s:' \"${CORBELLANE_TEST_DROP-unset}\" \"$ADDED\"; pwd");
    launch.remove_env = {"CORBELLANE_TEST_DROP"};
    launch.set_env = {{"ADDED", "yes"}};
    launch.working_dir = dir.path();
    auto c = run_captured(launch, 10s);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->out, "unset:yes:" + dir.path().string() + "\n");
}

TEST(Process, StdinIsEmptyAndNoOtherDescriptorIsInherited) {
    auto c = run_captured(sh("cat; ls /proc/self/fd | sort -n | tr '\\n' ' '"), 10s);
    ASSERT_TRUE(c.ok()) << c.error();
    // 0, 1, 2 and the descriptor ls opens to read the folder.
    EXPECT_EQ(c->out, "0 1 2 3 ");
}

TEST(Process, ExitTexts) {
    struct Case {
        const char* script;
        std::string text;
    } cases[] = {
        {"exit 0", "exit code: 0"},
        {"exit 1", "exit code: 1"},
        {"exit 2", "exit code: 2"},
        {"kill -TERM $$", "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        auto r = run_captured(sh(c.script), 10s);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status.text(), c.text) << c.script;
    }
    auto child = platform::spawn(sh("sleep 30"));
    ASSERT_TRUE(child.ok());
    EXPECT_EQ((*child)->terminate().text(), "exit code: 1");
}

TEST(Process, AMissingProgramIsOneClearSentence) {
    ProcessSpec s;
    s.program = "/nonexistent/velcor";
    auto r = platform::spawn(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "could not start /nonexistent/velcor: No such file or directory");
}

TEST(Process, DeadlinesEndAHangingChildEvenAfterItClosedItsOutput) {
    for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
        auto r = run_captured(sh(script), 200ms);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->timed_out) << script;
        EXPECT_EQ(r->status.text(), "exit code: 1");
    }
}

TEST(Process, LargeOutputIsCappedWithoutBlockingTheChild) {
    auto r = run_captured(sh("head -c 1000000 /dev/zero; echo done >&2"), 20s, 65536);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.size(), 65536u);
    EXPECT_EQ(r->err, "done\n");
}

TEST(Process, AHandleLetGoEndsAndReapsItsChild) {
    pid_t pid;
    {
        auto c = platform::spawn(sh("sleep 30"));
        ASSERT_TRUE(c.ok());
        pid = (*c)->pid();
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid)) << "the child is still there (or a zombie)";
}

TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
    std::unique_ptr<platform::Child> child;
    std::thread([&] { child = std::move(platform::spawn(sh("sleep 30")).value()); }).join();
    // The parent-death signal would have been sent as the thread ended.
    EXPECT_FALSE(child->wait_for(200ms).has_value()) << "the child died with the short-lived thread";
}

TEST(Process, LinesAreSplitAndCarriageReturnsDropped) {
    auto c = platform::spawn(sh("printf 'one\\r\\ntwo\\n\\nthree'"));
    ASSERT_TRUE(c.ok());
    auto out = (*c)->take_stdout();
    std::vector<std::string> lines;
    platform::read_lines(out.get(), [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_TRUE((*c)->wait().success());
}

}  // namespace
