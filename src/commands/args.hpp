#pragma once
// Readers of the named JSON arguments of a call. Each answers the value or the
// invalid-args text: "invalid args `{key}` for command `{cmd}`: {reason}".
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace commands {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason);

// The value under `key`, or the missing-key error.
platform::Result<const Json*> json_arg(const Call& call, std::string_view key);

platform::Result<bool> read_bool_arg(const Call& call, std::string_view key);
platform::Result<std::uint32_t> read_u32_arg(const Call& call, std::string_view key);
platform::Result<std::string> read_string_arg(const Call& call, std::string_view key);

} // namespace commands
