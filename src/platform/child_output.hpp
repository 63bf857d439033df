#pragma once
// Reading what a child writes to its two output pipes, up to a size and a
// deadline, without ever letting it block on a full pipe: a stream past its
// limit is still read, and what it brings is dropped.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

class ChildOutput {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps at most `out_limit` bytes of `out` and `err_limit` of `err`
    // (none: standard error is only drained). Either may be invalid.
    ChildOutput(UniqueFd out, UniqueFd err, std::size_t out_limit, std::size_t err_limit = 0);
    // The same on the child's own pipes, which it takes.
    ChildOutput(Child& child, std::size_t out_limit, std::size_t err_limit = 0);

    // Reads until standard output ends or holds its limit; false when `until`
    // came first.
    bool read_output(Clock::time_point until);
    // Reads until both streams end; false when `until` came first.
    bool read_all(Clock::time_point until = Clock::time_point::max());
    // Waits until `until` for `child` to exit, still draining both streams;
    // nothing when it is still running then.
    std::optional<ExitStatus> wait_exit(Child& child, Clock::time_point until);

    const std::string& out() const { return out_.kept; }
    const std::string& err() const { return err_.kept; }
    std::string take_out() { return std::move(out_.kept); }
    std::string take_err() { return std::move(err_.kept); }

private:
    struct Stream {
        UniqueFd fd;
        std::size_t limit = 0;
        std::string kept;
    };
    // One wait on the open streams, until `until` at the latest, and one read
    // of each that is ready. False when neither stream is open.
    bool pump(Clock::time_point until);

    Stream out_;
    Stream err_;
};

} // namespace platform
