#pragma once
// A pipe that moves a stream's bytes from one socket to another inside the
// system, so a large transfer is never copied into the process and out again.
#include <cstddef>
#include <optional>

#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

class SplicePipe {
public:
    // Nothing when no pipe could be had (out of descriptors); the caller then
    // copies as it would without one.
    static std::optional<SplicePipe> open();

    // Moves what `from` has into the pipe, as much as it has room for.
    // `from` is waited on as a read of it would be when it has nothing: call
    // this once it is readable. The count moved, 0 at its end of stream.
    Result<std::size_t> take_from(const TcpStream& from);
    // Writes everything the pipe holds to `to`, waiting as its writes do (a
    // passed write timeout is "the write timed out"); never raises SIGPIPE.
    Result<void> give_all(TcpStream& to);

    // The same for an event loop, on descriptors in non-blocking mode; never
    // waits. The count moved, 0 at the end of `from`'s stream; else -1 with
    // errno set (EAGAIN: nothing to take, or no room to give). give_ready
    // raises SIGPIPE toward a peer that is gone: its thread holds the signal
    // back (hold_sigpipe_on_this_thread).
    long take_ready(int from_fd);
    long give_ready(int to_fd);

    // Bytes taken and not yet given.
    std::size_t held() const { return held_; }

private:
    // One splice() into or out of the pipe (EINTR taken again), with
    // SPLICE_F_MOVE and `flags`: as take_ready and give_ready answer.
    long move_in(int from_fd, unsigned flags);
    long move_out(int to_fd, unsigned flags);

    SplicePipe(UniqueFd read_end, UniqueFd write_end, std::size_t capacity)
        : read_end_(std::move(read_end)), write_end_(std::move(write_end)), capacity_(capacity) {}
    UniqueFd read_end_;
    UniqueFd write_end_;
    std::size_t capacity_ = 0;
    std::size_t held_ = 0;
};

// For a thread that writes with SplicePipe::give_ready from then on: SIGPIPE
// is held back on it for good, and one it raised is taken off again by
// drop_held_sigpipe().
void hold_sigpipe_on_this_thread();
void drop_held_sigpipe();

} // namespace platform
