#pragma once
// The GNU build id of an ELF file, which names one build of a library.
#include <filesystem>
#include <string>

namespace speech_stubs {

// The build id of the ELF file at `path` in hex; empty when the file cannot
// be read, is not a 64-bit ELF file of this machine's byte order, or has none.
std::string file_build_id(const std::filesystem::path& path);

} // namespace speech_stubs
