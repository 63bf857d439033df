/*
 * Hands each input libFuzzer makes, unchanged, to the shared entry.
 */
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_outside_replies(data, size);
    return 0;
}
