#pragma once
// Threads for the local proxies' clients and relays. Their work needs little
// stack, and a default 8 MiB one costs a map and an unmap (with the TLB
// flushes that follow) for every connection.
#include <functional>

namespace platform {

// Runs `body` on a new thread with a small stack (256 KiB, enough for the
// proxies' copies), detached. False when no thread could be had.
bool start_small_thread(std::function<void()> body);

// A joinable thread with a small stack; joined when it goes.
class SmallThread {
public:
    SmallThread() = default;
    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;
    ~SmallThread() { join(); }
    // False when no thread could be had.
    bool start(std::function<void()> body);
    void join();

private:
    unsigned long handle_ = 0;
    bool running_ = false;
};

}  // namespace platform
