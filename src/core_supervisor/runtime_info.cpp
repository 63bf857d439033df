/*
 * Takes the architecture from the compiler's target macros, so a 32-bit x86 build reports "x86"
 * even on a 64-bit processor.
 */
#include "core_supervisor/runtime_info.hpp"

nlohmann::ordered_json runtime_info() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__i386__)
    const char* arch = "x86";
#else
    const char* arch = "unknown";
#endif
    nlohmann::ordered_json j;
    j["os"] = "linux";
    j["arch"] = arch;
    return j;
}
