#pragma once
// One input of each reader fuzz target. Each aborts on a broken promise of
// the reader (a crash, an exception, or a text that does not read back the
// same) and returns quietly otherwise.
#include <cstddef>
#include <cstdint>

void fuzz_profile_reader(const std::uint8_t* data, std::size_t size);
void fuzz_stored_readers(const std::uint8_t* data, std::size_t size);
// Replies of outside services: the bridge service's reply and its chunks, trace lines.
void fuzz_outside_replies(const std::uint8_t* data, std::size_t size);
