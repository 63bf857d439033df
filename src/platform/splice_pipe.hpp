#pragma once
// A pipe that moves a stream's bytes from one socket to another inside the
// system, so a large transfer is never copied into the process and out again.
#include <cstddef>

#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

class SplicePipe {
public:
    // Fails when no pipe could be had (out of descriptors); the caller then
    // copies as it would without one.
    static Result<SplicePipe> open();

    // Moves what `from` has into the pipe, at most its capacity. `from` is
    // waited on as a read of it would be when it has nothing: call this once
    // it is readable. The count moved, 0 at its end of stream. The pipe must
    // be empty (give_all empties it).
    Result<std::size_t> take_from(const TcpStream& from);
    // Writes everything the pipe holds to `to`, waiting as its writes do (a
    // passed write timeout is "the write timed out"); never raises SIGPIPE.
    Result<void> give_all(TcpStream& to);

    std::size_t capacity() const { return capacity_; }

private:
    SplicePipe(UniqueFd read_end, UniqueFd write_end, std::size_t capacity)
        : read_end_(std::move(read_end)), write_end_(std::move(write_end)), capacity_(capacity) {}
    UniqueFd read_end_;
    UniqueFd write_end_;
    std::size_t capacity_ = 0;
    std::size_t held_ = 0;
};

}  // namespace platform
