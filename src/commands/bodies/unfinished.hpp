#pragma once
// The text a command answers when its blocking body fails instead of
// answering: "{label} did not finish: task 3 panicked with message \"...\"".
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace commands::bodies {

// The number that names a job in these texts.
inline std::uint64_t next_job() {
    static std::atomic<std::uint64_t> jobs{0};
    return ++jobs;
}

inline std::string unfinished_text(std::string_view label, std::uint64_t job, const std::exception* failure) {
    std::string t(label);
    t += " did not finish: task " + std::to_string(job) + " panicked";
    if (failure) t += " with message " + Json(std::string(failure->what())).dump();
    return t;
}

// "{label} did not finish: task 3 could not be started: {why}", for a task
// that no thread could be started for.
inline std::string unstarted_text(std::string_view label, const std::exception& failure) {
    std::string t(label);
    t += " did not finish: task " + std::to_string(next_job()) + " could not be started: " + failure.what();
    return t;
}

// Runs `body`; a failure escaping it is answered as `on_failure(text)`.
template <class Body, class OnFailure>
Answer run_job(std::string_view label, Body&& body, OnFailure&& on_failure) {
    const std::uint64_t job = next_job();
    try {
        return body();
    } catch (const std::exception& e) {
        return on_failure(unfinished_text(label, job, &e));
    } catch (...) {
        return on_failure(unfinished_text(label, job, nullptr));
    }
}

template <class Body>
Answer run_job(std::string_view label, Body&& body) {
    return run_job(label, std::forward<Body>(body),
                   [](std::string text) -> Answer { return platform::fail(std::move(text)); });
}

} // namespace commands::bodies
