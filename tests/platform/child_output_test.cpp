#include <gtest/gtest.h>

#include "platform/child_output.hpp"
#include "platform/process.hpp"

using namespace std::chrono_literals;
using platform::ChildOutput;
using Clock = ChildOutput::Clock;

namespace {

std::unique_ptr<platform::Child> sh(const std::string& script) {
    platform::ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    auto started = platform::spawn(s);
    if (!started) ADD_FAILURE() << started.error();
    return started ? std::move(*started) : nullptr;
}

// How each way a child's output can go reads, with 16 bytes kept of it.
TEST(ChildOutput, ReadingEndsAtTheLimitTheDeadlineOrTheEndOfTheOutput) {
    struct Case {
        const char* name;
        const char* script;
        bool read;        // read_output got to the end or the limit
        std::string kept; // standard output as kept
        bool exits;       // the child is seen to exit
    } cases[] = {
        {"exits", "printf 'short answer'; printf 'dropped' >&2", true, "short answer", true},
        {"limit", "printf 'ten bytes.'; printf 'ten bytes.'; exec sleep 600", true, "ten bytes.ten by", false},
        {"deadline", "printf 'partial'; exec sleep 600", false, "partial", false},
        // The output ends, but the child stays: only the wait for it is bounded.
        {"closes output", "printf 'said'; exec >&- 2>&-; exec sleep 600", true, "said", false},
        // A standard error far past what a pipe holds must not hold up the answer.
        {"loud error", "head -c 1000000 /dev/zero >&2; printf 'after'", true, "after", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = sh(c.script);
        ASSERT_TRUE(child);
        ChildOutput output(*child, 16);
        // The deadline case waits its whole deadline; the others answer long before.
        const auto deadline = std::string_view(c.name) == "deadline" ? 300ms : 60s;
        EXPECT_EQ(output.read_output(Clock::now() + deadline), c.read);
        EXPECT_EQ(output.out(), c.kept);
        EXPECT_EQ(output.err(), "") << "standard error is only drained";
        const auto status = output.wait_exit(*child, Clock::now() + (c.exits ? 60s : 300ms));
        EXPECT_EQ(status.has_value(), c.exits);
        if (status) {
            EXPECT_TRUE(status->success());
        }
        child->terminate();
    }
}

TEST(ChildOutput, ReadAllKeepsBothStreamsToTheirEndsWithinTheirLimits) {
    auto child = sh("printf 'out'; printf 'error text' >&2; head -c 100000 /dev/zero");
    ASSERT_TRUE(child);
    ChildOutput output(*child, 5, 5);
    EXPECT_TRUE(output.read_all(Clock::now() + 60s));
    EXPECT_EQ(output.out(), std::string("out\0\0", 5));
    EXPECT_EQ(output.err(), "error");
    EXPECT_TRUE(output.wait_exit(*child, Clock::now() + 60s));
}

TEST(ChildOutput, ReadAllStopsAtTheDeadlineWhileStandardErrorStaysOpen) {
    auto child = sh("printf 'done'; exec >&-; exec sleep 600");
    ASSERT_TRUE(child);
    ChildOutput output(*child, 16);
    EXPECT_TRUE(output.read_output(Clock::now() + 60s));
    EXPECT_FALSE(output.read_all(Clock::now() + 300ms));
    EXPECT_EQ(output.out(), "done");
    child->terminate();
}

} // namespace
