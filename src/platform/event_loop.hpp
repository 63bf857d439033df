#pragma once
// Waiting on many descriptors at once, as an event loop does: which of them
// can be read or written now, each told with the tag it was watched with,
// and a wake another thread can give the loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// What a descriptor is ready for: bits of EventLoop::Event::ready.
inline constexpr std::uint32_t kReadable = 1u << 0;
inline constexpr std::uint32_t kWritable = 1u << 1;
inline constexpr std::uint32_t kPeerClosed = 1u << 2; // the peer shut its writes
inline constexpr std::uint32_t kHungUp = 1u << 3;
inline constexpr std::uint32_t kFailed = 1u << 4;

class EventLoop {
public:
    struct Event {
        void* tag = nullptr;
        std::uint32_t ready = 0;
    };
    enum class Watch {
        // Readable, writable and the peer's end, each told once as it comes
        // about: the loop reads until a descriptor is empty and writes until
        // it is full.
        edges,
        // Readable, told for as long as it is.
        readable,
        // Readable, and of the loops watching the descriptor only one is
        // woken (for a listener many threads wait on).
        readable_alone,
    };

    static Result<EventLoop> open();

    Result<void> watch(int fd, Watch how, void* tag);
    // No longer watched. A close alone does not end the watch while a child
    // process forked meanwhile holds the descriptor too.
    void unwatch(int fd);
    // Up to `into.size()` events, waited for at most `timeout` (nothing: for
    // ever). The count, 0 when the time passed or a signal came first.
    Result<std::size_t> wait(std::span<Event> into, std::optional<std::chrono::milliseconds> timeout);

private:
    explicit EventLoop(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// A wake for an event loop from other threads: its descriptor is watched
// as readable, and turns readable once wake() is called.
class LoopWake {
public:
    static Result<LoopWake> open();
    int fd() const { return fd_.get(); }
    void wake();
    // Readable no more, until the next wake().
    void clear();

private:
    explicit LoopWake(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Whether the other end of `fd` has hung up, or the descriptor is in error:
// asked at once, without a wait and without reading anything.
bool hung_up_now(int fd);

} // namespace platform
