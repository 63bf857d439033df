/*
 * Turns command arguments into typed records. The readers share one template that fetches the
 * argument, parses it, and words a parse failure with the argument's and the command's name. The
 * optional profile and the chain settings each put a check of their own in front.
 */
#include "commands/profile_args.hpp"

#include "commands/args.hpp"

namespace commands {

namespace {

template <class R>
platform::Result<R> read_record_arg(const Call& call, std::string_view key, platform::Result<R> (*read)(const Json&)) {
    auto v = json_arg(call, key);
    if (!v) return std::move(v).take_error();
    auto record = read(**v);
    if (!record) return platform::fail(invalid_args(key, call.cmd, record.error()));
    return record;
}

} // namespace

platform::Result<CoreProfile> deserialize_profile_arg(const Call& call) {
    return read_record_arg(call, "profile", &CoreProfile::from_json);
}

platform::Result<std::optional<CoreProfile>> read_optional_profile_arg(const Call& call) {
    auto it = call.args.find("profile");
    // Only a missing or null profile counts as none; one that is present but malformed is still an
    // error.
    if (it == call.args.end() || it->is_null()) return std::optional<CoreProfile>{};
    auto profile = deserialize_profile_arg(call);
    if (!profile) return std::move(profile).take_error();
    return std::optional<CoreProfile>(std::move(*profile));
}

platform::Result<LanSettings> read_lan_settings_arg(const Call& call) {
    return read_record_arg(call, "settings", &read_lan_settings);
}

platform::Result<ChainSettings> read_chain_settings_arg(const Call& call) {
    // A key given twice makes the settings unreadable: which of the two was
    // meant cannot be told.
    for (const std::string& at : call.repeated) {
        // The slash keeps out other arguments whose names merely begin with "settings".
        if (at != "/settings" && !at.starts_with("/settings/")) continue;
        // The last pointer segment is unescaped for the message: "/settings/a~1b" names the key
        // "a/b". "~1" goes before "~0", so that "~01" ends as "~1" and not as "/". Searching on
        // from i + 1 keeps a character just put in from being read as a new escape.
        std::string key = at.substr(at.rfind('/') + 1);
        for (auto [escaped, plain] : {std::pair{"~1", "/"}, std::pair{"~0", "~"}})
            for (auto i = key.find(escaped); i != std::string::npos; i = key.find(escaped, i + 1))
                key.replace(i, 2, plain);
        return platform::fail(invalid_args("settings", call.cmd, "duplicate field `" + key + "`"));
    }
    return read_record_arg(call, "settings", &read_chain_settings);
}

} // namespace commands
