#pragma once
// How the program's JSON reader words what it did not expect. Every reader
// (records, stored files, command arguments) answers in these sentences.
#include <string>
#include <string_view>

#include "app_handle/app_handle.hpp"
#include "platform/result.hpp"

namespace json_reader {

// `string "8"`, `integer `-1``, `floating point `2.5``, `boolean `true``,
// `null`, `map`, `sequence`.
std::string describe(const app::Json& value);
// "invalid type: {description}, expected {expected}".
platform::Error invalid_type(const app::Json& value, std::string_view expected);
// "invalid value: {description}, expected {expected}".
platform::Error invalid_value(const app::Json& value, std::string_view expected);

}  // namespace json_reader
