#pragma once
// How the program's JSON reader words what it did not expect. Every reader
// (records, stored files, command arguments) answers in these sentences.
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace json_reader {

// `string "8"`, `integer `-1``, `floating point `2.5``, `boolean `true``,
// `null`, `map`, `sequence`.
std::string describe(const platform::Json& value);
// "invalid type: {description}, expected {expected}".
platform::Error invalid_type(const platform::Json& value, std::string_view expected);
// "invalid value: {description}, expected {expected}".
platform::Error invalid_value(const platform::Json& value, std::string_view expected);

// One JSON document (surrounding white space allowed); a key given twice is
// no error, the later value replaces the earlier one. A text that does not
// parse is worded as the parser says, without the library's prefix.
platform::Result<platform::Json> parse_later_key_wins(std::string_view text);

// One JSON document read as parse_later_key_wins does, and where each key
// given again stood: a JSON pointer to it ("/args/settings/enabled"), in the
// order they came.
struct NotedRepeats {
    platform::Json value;
    std::vector<std::string> repeated;
};
platform::Result<NotedRepeats> parse_noting_repeats(std::string_view text);

// One JSON document (surrounding white space allowed). A key given twice in
// any object is an error ("duplicate field `k`"), as is anything the parser
// refuses; the message carries no library prefix. The one exception is a map
// held by the root's member `repeatable` (or by the first element of a root
// array): there a key given again replaces the earlier value.
platform::Result<platform::Json> parse_strict(std::string_view text, std::string_view repeatable = {});

} // namespace json_reader
