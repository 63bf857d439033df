/*
 * Runs real child processes through platform::spawn and run_captured and checks what comes back:
 * output, status texts, errors, and what remains once a child is gone. Scripts go through sh(),
 * and run_captured serves those that finish or hit a deadline, while spawn gives a handle whose
 * pid, end signal, output and listener are examined while the child still lives. The last part
 * leaves processes out and feeds pipes straight to read_lines, to pin down how lines are split and
 * cut. It needs a Linux /proc, and one test starts python3 and unshare by absolute path.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

using namespace std::chrono_literals;
using platform::ProcessSpec;
using platform::run_captured;

namespace {

// The trailing "sh" fills the script's $0, so `extra` begins at $1 and "$@" is exactly `extra`.
// Without it the shell would take the first extra argument as $0 and "$@" would lose it.
ProcessSpec sh(const std::string& script, std::vector<std::string> extra = {}) {
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script, "sh"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    return s;
}

// Signal 0 delivers nothing and only checks that the process exists and may be signalled. A zombie
// still exists, so for a child of this program false means that it was reaped, not merely that it
// ended.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, ArgumentsReachTheChildLiterallyWithNoShellInBetween) {
    // printf repeats its format for each argument, so each one ends in a bar, and the empty fourth
    // one shows as the second of the two closing bars.
    auto c = run_captured(sh("printf '%s|' \"$@\"", {"a b", "$(touch /tmp/x)", "'q'", ""}), 10s);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->out, "a b|$(touch /tmp/x)|'q'||");
    EXPECT_TRUE(c->status.success());
}

TEST(Process, EnvironmentIsSetAndRemovedAndTheFolderChosen) {
    ::setenv("CORBELLANE_TEST_DROP", "secret", 1);
    testing_support::TempDir dir;
    // "${NAME-unset}", without a colon, falls back only when the variable is absent. One set to
    // empty text would print nothing, so removing is told apart from blanking.
    auto launch = sh("printf '%s:%s:' \"${CORBELLANE_TEST_DROP-unset}\" \"$ADDED\"; pwd");
    launch.remove_env = {"CORBELLANE_TEST_DROP"};
    launch.set_env = {{"ADDED", "yes"}};
    launch.working_dir = dir.path();
    auto c = run_captured(launch, 10s);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->out, "unset:yes:" + dir.path().string() + "\n");
}

TEST(Process, StdinIsEmptyAndNoOtherDescriptorIsInherited) {
    // cat ends at once only when its input is already at the end, and anything it did read would
    // stand before the numbers. tr turns each newline into a space, hence the trailing space
    // expected below.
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
        // A non-zero exit or a death by signal is still an ok result; how the program ended is in
        // its status.
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status.text(), c.text) << c.script;
    }
    auto child = platform::spawn(sh("sleep 30"));
    ASSERT_TRUE(child.ok());
    // A child ended through its handle reports exit code 1, unlike the script above that signals
    // itself and reports SIGTERM.
    EXPECT_EQ((*child)->terminate().text(), "exit code: 1");
}

TEST(Process, AMissingProgramOrFolderIsOneClearSentence) {
    ProcessSpec s;
    s.program = "/nonexistent/velcor";
    auto r = platform::spawn(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "could not start /nonexistent/velcor: No such file or directory");
    // The program is there, the folder it is to run in is not.
    testing_support::TempDir dir;
    auto in_missing = sh("exit 0");
    in_missing.working_dir = dir.path() / "not-yet";
    r = platform::spawn(in_missing);
    ASSERT_FALSE(r.ok());
    // The system's reason is the same for a missing program and a missing folder, so only the
    // words before it tell the two apart.
    EXPECT_EQ(r.error(), "cannot enter the working folder " + (dir.path() / "not-yet").string() +
                             " for /bin/sh: No such file or directory");
}

TEST(Process, DeadlinesEndAHangingChildEvenAfterItClosedItsOutput) {
    // The second script closes its output before it sleeps, so both pipes end at once while the
    // process lives on. A deadline that covered only the reading would then wait 30 seconds for
    // the exit.
    for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
        auto r = run_captured(sh(script), 200ms);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->timed_out) << script;
        EXPECT_EQ(r->status.text(), "exit code: 1");
    }
}

TEST(Process, LargeOutputIsCappedWithoutBlockingTheChild) {
    // The child writes 1,000,000 bytes against a cap of 65,536. What lies past the cap must still
    // be drained: otherwise head would block on a full pipe, "done" would not be written and the
    // 20 seconds would run out.
    auto r = run_captured(sh("head -c 1000000 /dev/zero; echo done >&2"), 20s, 65536);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.size(), 65536u);
    EXPECT_EQ(r->err, "done\n");
}

TEST(Process, AHandleLetGoEndsAndReapsItsChild) {
    pid_t pid;
    {
        // `c` holds the handle, so leaving this block lets it go. That has to end the sleep and
        // reap it as well, since alive() still answers true for a zombie.
        auto c = platform::spawn(sh("sleep 30"));
        ASSERT_TRUE(c.ok());
        pid = (*c)->pid();
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid)) << "the child is still there (or a zombie)";
}

TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
    std::unique_ptr<platform::Child> child;
    // Linux ties a parent-death signal to the thread that forked, not to the whole process. The
    // join makes sure that thread is gone before the 200 ms watch below begins.
    std::thread([&] { child = std::move(platform::spawn(sh("sleep 30")).value()); }).join();
    // The parent-death signal would have been sent as the thread ended.
    EXPECT_FALSE(child->wait_for(200ms).has_value()) << "the child died with the short-lived thread";
}

TEST(Process, TheEndSignalTurnsReadableWhenTheChildEndsWhoeverReapsIt) {
    auto c = platform::spawn(sh("sleep 30"));
    ASSERT_TRUE(c.ok());
    const auto ended = (*c)->end_signal();
    ASSERT_TRUE(ended.valid());
    EXPECT_FALSE(platform::ended_within(ended.get(), 0ms));
    // The kill goes to the pid directly, past the handle, and the signal is looked at before
    // wait() reaps the child. So it has to turn readable on the end itself, not on the reaping.
    ASSERT_EQ(::kill((*c)->pid(), SIGKILL), 0);
    EXPECT_TRUE(platform::ended_within(ended.get(), 20s));
    EXPECT_EQ((*c)->wait().signal, SIGKILL);
    EXPECT_TRUE(platform::ended_within(ended.get(), 0ms)); // and stays so once reaped
}

// A child that leaves a process of its own holding its output: the reader
// hands on what the child wrote and ends with it, not with that process.
TEST(Process, ReadingUntilTheEndDoesNotWaitOnWhatTheChildLeftHoldingThePipe) {
    // The shell leaves sleep in the background, prints its pid and exits with 3. sleep has
    // inherited the output, so the pipe itself does not end for a minute.
    auto c = platform::spawn(sh("sleep 60 & echo $!; echo last; exit 3"));
    ASSERT_TRUE(c.ok());
    auto out = (*c)->take_stdout();
    std::vector<std::string> lines;
    // The end signal is moved into the lambda and lives as long as the reader, while `out` and
    // `lines` are borrowed. `lines` may therefore be looked at only after the join.
    std::thread reader([&, ended = (*c)->end_signal()] {
        platform::read_lines_until_end(out.get(), ended.get(), [&](std::string_view l) {
            lines.emplace_back(l);
            return true;
        });
    });
    // Joined once the child ended: with a reader that waits for the end of
    // the pipe, this waits for the left-over process's minute instead.
    EXPECT_EQ((*c)->wait().code, 3);
    reader.join();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "last");
    const pid_t left = std::atoi(lines[0].c_str());
    // atoi gives 0 for text that is no number, and a kill of pid 0 would hit the whole process
    // group of the test, so this check has to stand before the kill.
    ASSERT_GT(left, 0);
    EXPECT_TRUE(alive(left)); // still holding the pipe
    ::kill(left, SIGKILL);
}

// The copy of a child's listener keeps its port taken after the child ends.
// It is found among the child's own descriptors, not in this namespace's
// table of TCP sockets (which takes seconds to read on a machine with many
// connections): a child listening in a network namespace of its own has
// its listener copied as well.
TEST(Process, ACopyOfTheChildsListenerKeepsItsPortTakenAfterItEnds) {
    struct Case {
        const char* where;
        std::vector<std::string> before; // the program the child's own runs under
    };
    const Case cases[] = {
        {"in this network namespace", {}},
        {"in a network namespace of its own", {"/usr/bin/unshare", "--user", "--map-root-user", "--net"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ProcessSpec listen;
        listen.args = c.before;
        listen.args.insert(listen.args.end(),
                           {"/usr/bin/python3", "-c",
                            "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
                            "print(s.getsockname()[1],flush=True)\ntime.sleep(60)"});
        // The command was built as one list and its first entry now becomes the program: python3
        // when `before` is empty, otherwise unshare, with python3 among its arguments.
        listen.program = listen.args.front();
        listen.args.erase(listen.args.begin());
        auto child = platform::spawn(listen);
        ASSERT_TRUE(child.ok()) << child.error();
        auto out = (*child)->take_stdout();
        std::uint16_t port = 0;
        // The child binds to port 0 and prints the number it was given. Returning false stops
        // after that first line; the child then sleeps with its output open, so reading on would
        // take a minute.
        platform::read_lines_while(out.get(), [&](std::string_view l) {
            port = static_cast<std::uint16_t>(std::atoi(std::string(l).c_str()));
            return false;
        });
        ASSERT_GT(port, 0);
        // A port the child does not listen on is refused. For port 65535 the cast wraps the
        // neighbour to 0.
        EXPECT_FALSE((*child)->copy_listener(static_cast<std::uint16_t>(port + 1)).ok());
        auto copy = (*child)->copy_listener(port);
        ASSERT_TRUE(copy.ok()) << copy.error();
        EXPECT_EQ(platform::bound_address(*copy)->port, port);
        (*child)->terminate();
        if (!c.before.empty()) continue; // its port is in the namespace that went with it
        const auto address = platform::SocketAddress::loopback(port);
        auto squatter = platform::TcpListener::bind(address);
        ASSERT_FALSE(squatter.ok());
        EXPECT_EQ(squatter.error(), platform::kAddressInUse);
        // Closing the copy must free the port. That shows the refusal above came from the copy and
        // not from something the ended child left behind.
        copy->reset();
        EXPECT_TRUE(platform::TcpListener::bind(address).ok());
    }
}

TEST(Process, LinesAreSplitAndCarriageReturnsDropped) {
    auto c = platform::spawn(sh("printf 'one\\r\\ntwo\\n\\nthree'"));
    ASSERT_TRUE(c.ok());
    auto out = (*c)->take_stdout();
    std::vector<std::string> lines;
    // Text left at the end without a newline is handed on as a line ("three"), and an empty line
    // in between is kept.
    platform::read_lines(out.get(), [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_TRUE((*c)->wait().success());
}

} // namespace

namespace {

// The lines read_lines hands on for `input`, written in pieces of `step` bytes.
std::vector<std::string> lines_of(const std::string& input, std::size_t step, std::size_t longest) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    platform::UniqueFd in(fds[0]);
    // Writing needs a thread of its own: the largest inputs exceed what a pipe holds, so writing
    // before reading would block for good. Closing the write end gives read_lines its end of
    // input.
    std::thread writer([fd = fds[1], &input, step] {
        for (std::size_t at = 0; at < input.size(); at += step) {
            const auto n = std::min(step, input.size() - at);
            if (::write(fd, input.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fd);
    });
    std::vector<std::string> lines;
    platform::read_lines(
        in.get(), [&](std::string_view l) { lines.emplace_back(l); }, longest);
    writer.join();
    return lines;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Process, LongLinesStayWholeUpToTheBoundAndAreCutAtACharacterPastIt) {
    const std::string cut(platform::kLineCutMarker);
    const std::string euros = repeat("\u20ac", 34'000); // 102,000 bytes, three to a character
    struct Case {
        const char* name;
        std::string input;
        std::size_t longest;
        std::vector<std::string> lines;
    };
    // The bound counts bytes, without the line ending. With a bound of 8, two euro signs take 6
    // bytes and a third would need 9, so the cut falls after the second. With a bound of 9, four
    // two-byte characters fit in 8. The rest of a cut line is dropped and the next line comes
    // through whole.
    const std::vector<Case> cases = {
        {"at the bound", "abcdefgh\r\nnext", 8, {"abcdefgh", "next"}},
        {"one past it", "abcdefghi\nnext\n", 8, {"abcdefgh" + cut, "next"}},
        {"cut before a character that does not fit", "\u20ac\u20ac\u20ac\nnext\n", 8, {"\u20ac\u20ac" + cut, "next"}},
        {"far past it, without an end", repeat("\u00e9", 40), 9, {"\u00e9\u00e9\u00e9\u00e9" + cut}},
        {"100 KB of three-byte characters", euros + "\n" + euros + "\n", platform::kLongestLine, {euros, euros}},
        {"over a mebibyte",
         repeat("\u20ac", 400'000) + "\nnext\n",
         platform::kLongestLine,
         {repeat("\u20ac", platform::kLongestLine / 3) + cut, "next"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(c.input, c.input.size(), c.longest), c.lines);
        // Single bytes split both characters and the "\r\n" pair between writes. Only short inputs
        // go this way, as the long ones would take over 100,000 writes.
        if (c.input.size() < 100) {
            EXPECT_EQ(lines_of(c.input, 1, c.longest), c.lines); // however it arrives
        }
        // 4096 is no multiple of three, so in the long inputs the pieces end in the middle of a
        // euro sign.
        EXPECT_EQ(lines_of(c.input, 4096, c.longest), c.lines);
    }
}

} // namespace
