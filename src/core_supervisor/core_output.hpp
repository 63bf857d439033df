#pragma once
// Reading what a short run of the core (a version or option check, an identity
// command, a scan) writes, without ever letting it block on a full pipe.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace core_supervisor {

// The most of a core's standard output that is read and judged.
inline constexpr std::size_t kCoreOutputLimit = 65536;

// Reads a short core run's output. Standard error is read and dropped, and
// standard output past the limit too, so the core never blocks on a full pipe.
class CoreOutput {
public:
    explicit CoreOutput(platform::Child& child, std::size_t limit = kCoreOutputLimit);

    // Reads until standard output ends or holds the limit, at most `limit`
    // long; true when it got there.
    bool read_to_end(std::chrono::milliseconds limit);
    // Waits at most `limit` for the child to exit, still draining its output.
    std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit);

    const std::string& bytes() const { return bytes_; }

private:
    // One poll of both streams, at most `timeout` long.
    void pump(std::chrono::milliseconds timeout);

    platform::Child& child_;
    platform::UniqueFd out_;
    platform::UniqueFd err_;
    std::size_t limit_;
    std::string bytes_;
    bool out_ended_ = false;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace core_supervisor
