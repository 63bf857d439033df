/*
 * Reads typed values out of a call's named JSON arguments. The typed readers go through json_arg
 * for the lookup, then check the JSON type before converting, so a wrong type comes back as an
 * error value and not as an exception from get. Missing keys and wrong values end in the same
 * invalid_args wording.
 */
#include "commands/args.hpp"

#include <limits>

#include "profile/json_text.hpp"

namespace commands {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
    std::string t = "invalid args `";
    t.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
    return t;
}

namespace {
// The invalid-args text around the JSON reader's own sentence.
platform::Error refused(const Call& call, std::string_view key, const platform::Error& reason) {
    return platform::fail(invalid_args(key, call.cmd, reason.text));
}
} // namespace

// The pointer leads into call.args, so it is good only while the call lives. A key that is present
// with null is found here and refused later by the typed reader.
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
    if (!(*v)->is_boolean()) return refused(call, key, json_reader::invalid_type(**v, "a boolean"));
    return (*v)->get<bool>();
}

platform::Result<std::uint32_t> read_u32_arg(const Call& call, std::string_view key) {
    auto v = json_arg(call, key);
    if (!v) return std::move(v).take_error();
    const Json& j = **v;
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    // 4294967295 is the largest value that passes; 4294967296 is refused as an invalid value.
    if (j.is_number_unsigned()) {
        auto n = j.get<std::uint64_t>();
        if (n <= top) return static_cast<std::uint32_t>(n);
        return refused(call, key, json_reader::invalid_value(j, "u32"));
    }
    // Reached by negative numbers and by others stored as signed: -1 is refused as an invalid
    // value, while a signed 5 passes. A fraction such as 1.5 skips both branches and is refused
    // for its type.
    if (j.is_number_integer()) {
        auto n = j.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= top) return static_cast<std::uint32_t>(n);
        return refused(call, key, json_reader::invalid_value(j, "u32"));
    }
    return refused(call, key, json_reader::invalid_type(j, "u32"));
}

platform::Result<std::string> read_string_arg(const Call& call, std::string_view key) {
    auto v = json_arg(call, key);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_string()) return refused(call, key, json_reader::invalid_type(**v, "a string"));
    return (*v)->get<std::string>();
}

} // namespace commands
