/*
 * Reads a command's arguments out of its JSON and words the errors for those that are missing or
 * of the wrong kind. Each typed reader fetches the value through json_arg, checks its JSON type
 * without converting from another one, and passes any failure back as text that names the key and
 * the command.
 */
#include "lib/args.hpp"

#include <limits>

namespace lib {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
    std::string t = "invalid args `";
    t.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
    return t;
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // The dump brings its own quotes and escapes, so none are added here.
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "a value";
    }
}

// A null where a flag belongs reads "invalid type: null, expected a boolean".
std::string invalid_type(const Json& value, std::string_view expected) {
    std::string t = "invalid type: " + describe_json_value(value) + ", expected ";
    t.append(expected);
    return t;
}

// The pointer leads into call.args, so it holds only while the call lives unchanged. A key that is
// present with null is found here and refused later by the typed reader.
platform::Result<const Json*> json_arg(const Call& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        std::string reason = "command " + call.cmd + " missing required key ";
        reason.append(key);
        return platform::fail(invalid_args(key, call.cmd, reason));
    }
    return &*it;
}

platform::Result<bool> read_bool_arg(const Call& call, std::string_view key) {
    auto v = json_arg(call, key);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_boolean()) return platform::fail(invalid_args(key, call.cmd, invalid_type(**v, "a boolean")));
    return (*v)->get<bool>();
}

platform::Result<std::uint32_t> read_u32_arg(const Call& call, std::string_view key) {
    auto v = json_arg(call, key);
    if (!v) return std::move(v).take_error();
    const Json& j = **v;
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    // Asked first because the JSON library also answers true to is_number_integer for unsigned
    // values. 4294967295 passes; 4294967296 is an invalid value.
    if (j.is_number_unsigned()) {
        auto n = j.get<std::uint64_t>();
        if (n <= top) return static_cast<std::uint32_t>(n);
        return platform::fail(invalid_args(key, call.cmd, "invalid value: " + describe_json_value(j) + ", expected u32"));
    }
    if (j.is_number_integer()) {
        auto n = j.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= top) return static_cast<std::uint32_t>(n);
        return platform::fail(invalid_args(key, call.cmd, "invalid value: " + describe_json_value(j) + ", expected u32"));
    }
    // Floats end up here even when whole: 1.0 is an invalid type, not 1.
    return platform::fail(invalid_args(key, call.cmd, invalid_type(j, "u32")));
}

platform::Result<std::string> read_string_arg(const Call& call, std::string_view key) {
    auto v = json_arg(call, key);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_string()) return platform::fail(invalid_args(key, call.cmd, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

}  // namespace lib
