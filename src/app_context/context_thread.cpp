// Building the context on a thread of its own with a stack of a chosen size.
// std::thread has no stack size, so this is the one place that asks POSIX
// threads directly.
#include <pthread.h>

#include <exception>
#include <stdexcept>

#include "app_context/app_context.hpp"

namespace app_context {

namespace {

struct Job {
    const std::function<AppContext()>* build;
    std::optional<AppContext> context;
    std::string error;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    try {
        job->context = (*job->build)();
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

} // namespace

platform::Result<AppContext> build_on_own_thread(const std::function<AppContext()>& build, std::size_t stack_bytes) {
    Job job{&build, std::nullopt, {}};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return platform::fail("the context thread could not be created");
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return platform::fail("the context thread could not be created");
    pthread_join(thread, nullptr);
    if (!job.context) return platform::fail("building the application context failed: " + job.error);
    return std::move(*job.context);
}

} // namespace app_context
