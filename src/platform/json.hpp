#pragma once
// The JSON value every record of the program is read into and written from:
// an object keeps its members in the order they were added or read, so a
// record's writer fixes its key order.
#include <nlohmann/json.hpp>

namespace platform {

using Json = nlohmann::ordered_json;

} // namespace platform
