#pragma once
// Threads with a stack of a chosen size. Mostly for the local proxies'
// clients and relays: their work needs little stack, and a default 8 MiB one
// costs a map and an unmap (with the TLB flushes that follow) for every
// connection.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

// Runs `body` on a new thread with a small stack (256 KiB, enough for the
// proxies' copies), detached. False when no thread could be had.
bool start_small_thread(std::function<void()> body);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it
// to end, for work that needs a stack of a known size whatever thread asks.
// What `body` throws is thrown again here. False when no such thread could
// be had (the size is below the system's least, say); `body` has not run.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Small-stack threads kept for a while after their work is done and given
// the next work, so a burst of short connections starts few threads. Work
// never waits for a free thread: with none idle, a new one is started.
// Idle threads end after `idle_limit`, and at once when this goes; busy
// ones finish their work first.
class ReusedThreads {
public:
    explicit ReusedThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(5));
    ReusedThreads(const ReusedThreads&) = delete;
    ReusedThreads& operator=(const ReusedThreads&) = delete;
    ~ReusedThreads();
    // False when no thread could be had.
    bool run(std::function<void()> work);
    // Threads waiting for work.
    std::size_t idle() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform
