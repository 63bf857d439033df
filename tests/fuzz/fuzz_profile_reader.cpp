/*
 * Passes every libFuzzer input straight to the entry, keeping nothing between.
 */
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_profile_reader(data, size);
    return 0;
}
