// One libFuzzer target: FUZZ_ENTRY names its entry in fuzz_entries.hpp.
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_ENTRY(data, size);
    return 0;
}
