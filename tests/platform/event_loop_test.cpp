// Asking a descriptor whether its other end hung up.
#include "platform/event_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/unique_fd.hpp"

namespace {

struct Pair {
    // The near end is the one asked about; the far end is written to or closed.
    platform::UniqueFd near, far;
};

Pair socket_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

Pair pipe_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The order matters for a pipe: the first descriptor reads and the second writes, so the far
    // end has to be the second.
    return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

TEST(HungUpNow, OnlyAnEndThatIsGoneCounts) {
    const struct {
        std::string name;
        Pair (*make)();
        bool close_far;
        bool bytes_waiting;
        bool hung_up;
    } cases[] = {
        {"a socket whose peer is there", socket_pair, false, false, false},
        {"a socket whose peer sent bytes", socket_pair, false, true, false},
        {"a socket whose peer closed", socket_pair, true, false, true},
        {"a socket whose peer sent bytes and closed", socket_pair, true, true, true},
        {"a pipe whose writer is there", pipe_pair, false, false, false},
        {"a pipe whose writer closed", pipe_pair, true, false, true},
    };
    for (const auto& c : cases) {
        Pair pair = c.make();
        if (c.bytes_waiting) {
            // Written before the far end may be closed, so that bytes and a hang-up can be pending
            // together.
            ASSERT_EQ(::write(pair.far.get(), "x", 1), 1) << c.name;
        }
        if (c.close_far) pair.far.reset();
        EXPECT_EQ(platform::hung_up_now(pair.near.get()), c.hung_up) << c.name;
        // Nothing was taken from what waits.
        char byte = 0;
        if (c.bytes_waiting) {
            // A byte sent before the close can still be read after it. The read is limited to
            // these cases because on an open, empty pair it would block.
            EXPECT_EQ(::read(pair.near.get(), &byte, 1), 1) << c.name;
        }
    }
}

} // namespace
