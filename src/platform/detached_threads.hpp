#pragma once
// Threads that run on their own (the readers of a child's pipes) and that an
// owner going away can still wait for, within a limit.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

class DetachedThreads {
public:
    // Runs `body` on a thread of its own. Whatever `body` needs must outlive
    // it: capture shared owners, never this object's owner by reference.
    template <class F>
    void start(F&& body) {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        std::thread([this, body = std::forward<F>(body)]() mutable {
            body();
            std::lock_guard lock(mutex_);
            --running_;
            done_.notify_all();
        }).detach();
    }
    // True when every thread started has ended within `limit`.
    bool wait_all(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

}  // namespace platform
