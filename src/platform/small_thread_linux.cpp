/*
 * Starts threads with a chosen stack size and hands work to threads that have finished theirs.
 * Work crosses into a new thread as a heap copy, which run_body takes over and frees.
 * run_with_stack waits for its thread, while start_small_thread and ReusedThreads detach theirs.
 * ReusedThreads::run and the loop in serve_work meet only in a State under its mutex; each thread
 * shares ownership of it, so it outlives the ReusedThreads object as long as a thread needs it.
 */
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/detached_threads.hpp"
#include "platform/small_thread.hpp"

namespace platform {
namespace {

constexpr std::size_t kSmallStack = 256 * 1024;

// Takes ownership first, so the work is freed however it ends. An exception leaving a thread's
// start function would end the whole process, so it stops here.
void* run_body(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        log_thread_exception("a small thread");
    }
    return nullptr;
}

enum class Joined { no, yes };

bool start_thread(std::function<void()> body, std::size_t stack_bytes, Joined joined, pthread_t& handle) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    int r = ::pthread_attr_setstacksize(&attr, stack_bytes);
    if (joined == Joined::no) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (r == 0) r = ::pthread_create(&handle, &attr, run_body, owned.get());
    ::pthread_attr_destroy(&attr);
    if (r != 0) return false;
    // The new thread owns the work now and may already have deleted it: release only forgets the
    // pointer. Before this point each failure frees the work here.
    owned.release();
    return true;
}

} // namespace

bool start_small_thread(std::function<void()> body) {
    pthread_t handle;
    return start_thread(std::move(body), kSmallStack, Joined::no, handle);
}

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    std::exception_ptr thrown;
    // Caught inside the body, so run_body has nothing to log. The join orders the write of
    // `thrown` before its reading, so no lock is needed.
    const auto caught = [&] {
        try {
            body();
        } catch (...) {
            thrown = std::current_exception();
        }
    };
    pthread_t handle;
    if (!start_thread(caught, stack_bytes, Joined::yes, handle)) return false;
    ::pthread_join(handle, nullptr);
    if (thrown) std::rethrow_exception(thrown);
    return true;
}

struct ReusedThreads::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queued;
    std::size_t idle = 0; // threads waiting for work and not yet given any
    bool closing = false;
    std::chrono::milliseconds idle_limit;
};

namespace {

void serve_work(const std::shared_ptr<ReusedThreads::State>& state, std::function<void()> work) {
    for (;;) {
        try {
            work();
        } catch (...) {
            log_thread_exception("a reused thread");
        }
        work = nullptr; // what it holds goes before the wait
        std::unique_lock lock(state->mutex);
        ++state->idle;
        // The condition is checked once more when the time is up, so work queued at the last
        // moment is still taken. While closing, queued work also goes first: the thread ends only
        // on an empty queue.
        const bool given =
            state->wake.wait_for(lock, state->idle_limit, [&] { return !state->queued.empty() || state->closing; });
        --state->idle;
        if (!given || state->queued.empty()) return;
        work = std::move(state->queued.front());
        state->queued.pop_front();
    }
}

} // namespace

ReusedThreads::ReusedThreads(std::chrono::milliseconds idle_limit) : state_(std::make_shared<State>()) {
    state_->idle_limit = idle_limit;
}

ReusedThreads::~ReusedThreads() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
}

std::size_t ReusedThreads::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

bool ReusedThreads::run(std::function<void()> work) {
    {
        std::unique_lock lock(state_->mutex);
        // Queued items are already promised to idle threads that have not woken yet. With 2 idle
        // and 2 queued, a third item gets a new thread.
        if (state_->idle > state_->queued.size()) {
            state_->queued.push_back(std::move(work));
            // Woken after the unlock, the thread need not wait for the lock.
            lock.unlock();
            state_->wake.notify_one();
            return true;
        }
    }
    return start_small_thread(
        [state = state_, work = std::move(work)]() mutable { serve_work(state, std::move(work)); });
}

} // namespace platform
