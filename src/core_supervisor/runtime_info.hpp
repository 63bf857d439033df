#pragma once
#include <nlohmann/json.hpp>

// {"os": ..., "arch": ...}: the operating system and architecture this build runs on.
nlohmann::ordered_json runtime_info();
