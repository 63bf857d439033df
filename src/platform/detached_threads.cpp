/*
 * Holds the process-wide thread counter and turns the exception being handled into text for a log
 * line.
 */
#include "platform/detached_threads.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace platform {

DetachedThreads& background_threads() {
    // Never destroyed: a thread may still be running when static objects go.
    static auto* threads = new DetachedThreads;
    return *threads;
}

std::string current_exception_text() noexcept {
    try {
        // Rethrows the exception being handled to learn its type; outside a catch block this would
        // end the program through std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "an exception of an unknown type";
}

void log_thread_exception(std::string_view thread) noexcept {
    const std::string what = current_exception_text();
    std::fprintf(stderr, "%.*s ended on an exception: %s\n", static_cast<int>(thread.size()), thread.data(),
                 what.c_str());
}

} // namespace platform
