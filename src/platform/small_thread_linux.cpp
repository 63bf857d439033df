#include <pthread.h>

#include <memory>

#include "platform/small_thread.hpp"

namespace platform {
namespace {

constexpr std::size_t kSmallStack = 256 * 1024;

void* run_body(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
    }
    return nullptr;
}

bool start_thread(std::function<void()> body, bool detached, pthread_t& handle) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kSmallStack);
    if (detached) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int r = ::pthread_create(&handle, &attr, run_body, owned.get());
    ::pthread_attr_destroy(&attr);
    if (r != 0) return false;
    owned.release();
    return true;
}

}  // namespace

bool start_small_thread(std::function<void()> body) {
    pthread_t handle;
    return start_thread(std::move(body), true, handle);
}

bool SmallThread::start(std::function<void()> body) {
    join();
    pthread_t handle;
    if (!start_thread(std::move(body), false, handle)) return false;
    handle_ = static_cast<unsigned long>(handle);
    running_ = true;
    return true;
}

void SmallThread::join() {
    if (!running_) return;
    ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    running_ = false;
}

}  // namespace platform
