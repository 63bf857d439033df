#pragma once
// Threads that run on their own (a race's lanes, the readers of a child's
// pipes) and that an owner going away, or the program at its exit, can still
// wait for, within a limit.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace platform {

class DetachedThreads {
public:
    // Runs `body` on a thread of its own. Whatever `body` needs must outlive
    // it: capture shared owners, never this object's owner by reference.
    // Throws std::system_error, as std::thread does, when no thread could be
    // had; nothing is counted then.
    template <class F>
    void start(F&& body) {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        try {
            std::thread([this, body = std::forward<F>(body)]() mutable {
                body();
                std::lock_guard lock(mutex_);
                --running_;
                done_.notify_all();
            }).detach();
        } catch (...) {
            std::lock_guard lock(mutex_);
            --running_;
            throw;
        }
    }
    // True when every thread started has ended within `limit`.
    bool wait_all(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return running_ == 0; });
    }
    // How many threads started have not ended yet.
    int running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

// The threads of the program that no one object owns. It lives as long as
// the process, so a thread still running at the exit never outlives it.
DetachedThreads& background_threads();

// From inside a catch block: what the exception says (its what() when it is
// a std::exception).
std::string current_exception_text() noexcept;

// From inside a catch block: one line on standard error saying that the work
// of `thread` ended on an exception, and which.
void log_thread_exception(std::string_view thread) noexcept;

} // namespace platform
