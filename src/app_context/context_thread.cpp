// Building the context on a thread of its own with a stack of a chosen size
// (std::thread has no stack size).
#include <exception>
#include <stdexcept>

#include "app_context/app_context.hpp"
#include "platform/small_thread.hpp"

namespace app_context {

platform::Result<AppContext> build_on_own_thread(const std::function<AppContext()>& build, std::size_t stack_bytes) {
    std::optional<AppContext> context;
    std::string error;
    const bool ran = platform::run_with_stack(stack_bytes, [&] {
        try {
            context = build();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown failure";
        }
    });
    if (!ran) return platform::fail("the context thread could not be created");
    if (!context) return platform::fail("building the application context failed: " + error);
    return std::move(*context);
}

} // namespace app_context
