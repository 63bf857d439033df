/*
 * Drains a child's two output pipes on the caller's thread with poll. The public waits are loops
 * around pump, which does one bounded wait and at most one read per stream; a closed descriptor
 * marks a stream as finished, and that is how the loops know when to stop.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/child_output.hpp"

namespace platform {

using std::chrono::milliseconds;

ChildOutput::ChildOutput(UniqueFd out, UniqueFd err, std::size_t out_limit, std::size_t err_limit)
    : out_{std::move(out), out_limit, {}}, err_{std::move(err), err_limit, {}} {}

ChildOutput::ChildOutput(Child& child, std::size_t out_limit, std::size_t err_limit)
    : ChildOutput(child.take_stdout(), child.take_stderr(), out_limit, err_limit) {}

bool ChildOutput::pump(Clock::time_point until) {
    pollfd p[2];
    Stream* streams[2];
    nfds_t n = 0;
    for (Stream* s : {&out_, &err_}) {
        if (s->fd.valid()) {
            p[n] = {s->fd.get(), POLLIN, 0};
            streams[n++] = s;
        }
    }
    if (n == 0) return false;
    int timeout = -1;
    if (until != Clock::time_point::max()) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout. The
        // clamp keeps a past deadline from turning negative, which poll takes as no limit.
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
        timeout = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 1 << 30));
    }
    const int ready = ::poll(p, n, timeout);
    if (ready < 0 && errno != EINTR) {
        // Nothing can be waited on any more (the system is out of memory):
        // what was read is kept and the streams are given up.
        out_.fd.reset();
        err_.fd.reset();
        return true;
    }
    if (ready <= 0) return true;
    char buf[16384];
    for (nfds_t i = 0; i < n; ++i) {
        // Any event leads to a read, including a hang-up without data, whose read of 0 bytes
        // closes the stream.
        if (!p[i].revents) continue;
        const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        Stream& s = *streams[i];
        if (got <= 0) { // the end, or a read error: keep what was read
            s.fd.reset();
            continue;
        }
        // With a limit of 10 and 8 bytes kept, a read of 5 adds 2 and drops 3.
        if (s.kept.size() < s.limit)
            s.kept.append(buf, std::min(s.limit - s.kept.size(), static_cast<std::size_t>(got)));
    }
    return true;
}

bool ChildOutput::read_output(Clock::time_point until) {
    while (out_.fd.valid() && out_.kept.size() < out_.limit) {
        if (Clock::now() >= until) return false;
        pump(until);
    }
    return true;
}

bool ChildOutput::read_all(Clock::time_point until) {
    while (out_.fd.valid() || err_.fd.valid()) {
        if (Clock::now() >= until) return false;
        pump(until);
    }
    return true;
}

std::optional<ExitStatus> ChildOutput::wait_exit(Child& child, Clock::time_point until) {
    for (;;) {
        // Asked before the deadline is checked, so a child that has already exited is reported
        // even when the time is up.
        if (auto status = child.try_wait()) return status;
        const auto now = Clock::now();
        if (now >= until) return std::nullopt;
        // Short steps, so an exit is seen soon while the streams stay open.
        const auto step = std::min(until, now + milliseconds(25));
        // With both streams closed pump returns at once, so the remaining time is spent waiting on
        // the child itself.
        if (!pump(step)) return child.wait_for(std::chrono::ceil<milliseconds>(until - now));
    }
}

} // namespace platform
