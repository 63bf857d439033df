/*
 * Compares a recorded build id with that of the library file the record's second line names.
 */
#include "speech_stubs/launch.hpp"

#include <fstream>
#include <string>

#include "speech_stubs/build_id.hpp"

namespace speech_stubs {

bool stubs_fit(const std::filesystem::path& folder) {
    std::ifstream record(folder / "engine-build-id");
    std::string id, engine;
    // An empty id must fail here: file_build_id returns empty for an unreadable file, and the two
    // would match.
    if (!std::getline(record, id) || !std::getline(record, engine) || id.empty() || engine.empty()) return false;
    return file_build_id(engine) == id;
}

} // namespace speech_stubs
