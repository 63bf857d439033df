#pragma once
// Readers of the command arguments that carry records. Each answers the
// record or the invalid-args text naming the argument, the command and the
// JSON reader's reason.
#include <optional>

#include "commands/dispatcher.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"

namespace commands {

// The required argument `profile`.
platform::Result<CoreProfile> deserialize_profile_arg(const Call& call);
// `profile` as probe_core takes it: missing or null gives no profile.
platform::Result<std::optional<CoreProfile>> read_optional_profile_arg(const Call& call);
// The argument `settings` as a LanSettings (set_lan_share).
platform::Result<LanSettings> read_lan_settings_arg(const Call& call);
// The argument `settings` as a ChainSettings (set_chain).
platform::Result<ChainSettings> read_chain_settings_arg(const Call& call);

} // namespace commands
